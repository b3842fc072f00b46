/*
 * Runs SQL on one SQLite connection and turns its result codes into base::Error values. A call on
 * Db goes through WithConn, which takes the mutex, checks that the connection is still open and
 * lends it out as a Conn for the length of the call. Conn prepares the statement, binds the
 * arguments, steps through it and shows each row to the callback as a Row. The statement is
 * finalized when the Conn method returns, on success and on error alike.
 */
#include "core/xdb/db.h"

#include <sqlite3.h>

#include <mutex>

namespace xdb {
namespace {

// SQLite's message with its extended result code as the error's value.
base::Error SqlError(sqlite3* db, int rc) {
  // SQLite keeps only the state of the latest call on a connection, so this has to run right after
  // the failing call. Without a connection the text and the code come from rc alone.
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  return base::Error(msg != nullptr ? msg : sqlite3_errstr(rc)).set_value(code);
}

base::Error ClosedError() { return base::Error(std::string(kClosedText)); }

struct StmtDeleter {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// Prepares the single statement in sql and binds args to it.
base::Result<Stmt> Prepare(sqlite3* db, std::string_view sql, Args args) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  // Owned from here on, so every early return below finalizes it; after a failed prepare it is
  // null, which sqlite3_finalize accepts.
  Stmt st(raw);
  if (rc != SQLITE_OK) return base::Fail(SqlError(db, rc));
  // SQLite reports success with a null statement when the text holds only blanks or comments.
  if (!st) return base::Fail("xdb: empty statement");
  // tail points just behind the first statement. For "select 1; select 2" the rest is " select 2"
  // and is refused, while "select 1; " passes; a comment after the semicolon is refused as well.
  std::string_view rest(tail, sql.data() + sql.size() - tail);
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    return base::Fail("xdb: more than one statement; use ExecScript");
  }
  // SQLite would treat unbound parameters as NULL, so a wrong number of arguments is caught here.
  int want = sqlite3_bind_parameter_count(st.get());
  if (want != static_cast<int>(args.size())) {
    return base::Fail("xdb: statement takes " + std::to_string(want) + " arguments, got " +
                      std::to_string(args.size()));
  }
  // SQLite numbers parameters from 1.
  int i = 1;
  for (const Arg& a : args) {
    const auto& v = a.value();
    if (std::holds_alternative<std::nullptr_t>(v)) {
      rc = sqlite3_bind_null(st.get(), i);
    } else if (auto* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(st.get(), i, *n);
    } else {
      const std::string& s = std::get<std::string>(v);
      // The Arg outlives the statement's use within this call.
      rc = sqlite3_bind_text64(st.get(), i, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return base::Fail(SqlError(db, rc));
    i++;
  }
  return st;
}

}  // namespace

int Row::Columns() const { return sqlite3_column_count(st_); }

bool Row::IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

std::string Row::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  if (p == nullptr) return {};
  // The length is asked for after the text, since fetching the text may convert the value and
  // change its size. Using it keeps embedded NUL bytes.
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(st_, col)));
}

std::string_view Row::TextView(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  if (p == nullptr) return {};
  return {reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_, col))};
}

std::optional<std::string> Row::NullableText(int col) const {
  // Checked first because Text() returns "" for NULL as well as for an empty string.
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

int64_t Row::Int(int col) const { return sqlite3_column_int64(st_, col); }

base::Result<int64_t> Conn::Exec(std::string_view sql, Args args) {
  auto st = Prepare(db_, sql, args);
  if (!st) return base::Fail(st.error());
  int rc;
  // Rows are stepped over and dropped, so a statement that returns some still runs to its end.
  while ((rc = sqlite3_step(st->get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return base::Fail(SqlError(db_, rc));
  return static_cast<int64_t>(sqlite3_changes64(db_));
}

base::Result<void> Conn::ExecScript(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    base::Error e = SqlError(db_, rc);
    // The message was already taken from the connection; this separate copy belongs to the caller
    // and would leak.
    sqlite3_free(err);
    return base::Fail(e);
  }
  return {};
}

base::Result<void> Conn::Query(std::string_view sql, Args args, const RowFn& fn) {
  auto st = Prepare(db_, sql, args);
  if (!st) return base::Fail(st.error());
  Row row(st->get());
  int rc;
  while ((rc = sqlite3_step(st->get())) == SQLITE_ROW) {
    // Leaving early finalizes the statement through st, so the connection is free for the next
    // one.
    if (auto r = fn(row); !r) return r;
  }
  if (rc != SQLITE_DONE) return base::Fail(SqlError(db_, rc));
  return {};
}

base::Result<bool> Conn::QueryRow(std::string_view sql, Args args, const RowFn& fn) {
  auto st = Prepare(db_, sql, args);
  if (!st) return base::Fail(st.error());
  // One step is enough: further rows are never fetched, and the statement is finalized on return.
  int rc = sqlite3_step(st->get());
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) return base::Fail(SqlError(db_, rc));
  if (auto r = fn(Row(st->get())); !r) return base::Fail(r.error());
  return true;
}

base::Result<std::optional<std::string>> Conn::QueryText(std::string_view sql, Args args) {
  std::optional<std::string> out;
  auto r = QueryRow(sql, args, [&](const Row& row) -> base::Result<void> {
    // Text() copies, so the value outlives the statement; with no row the callback does not run
    // and out stays nullopt.
    out = row.Text(0);
    return {};
  });
  if (!r) return base::Fail(r.error());
  return out;
}

// Kept on the heap because a mutex cannot be moved, whereas a Db can. A moved-from Db has no State
// at all, which is why the methods test st_ first.
struct Db::State {
  mutable std::mutex mu;
  sqlite3* db = nullptr;  // nullptr once closed
};

Db::Db() : st_(std::make_unique<State>()) {}
Db::Db(sqlite3* db) : st_(std::make_unique<State>()) { st_->db = db; }
Db::~Db() { (void)Close(); }
Db::Db(Db&&) noexcept = default;

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    (void)Close();
    st_ = std::move(o.st_);
  }
  return *this;
}

template <typename Fn>
auto Db::WithConn(Fn&& fn) -> decltype(fn(std::declval<Conn&>())) {
  if (!st_) return base::Fail(ClosedError());
  std::lock_guard lock(st_->mu);
  if (st_->db == nullptr) return base::Fail(ClosedError());
  Conn c(st_->db);
  // The lock is released only after fn has returned, and the mutex is not recursive.
  return fn(c);
}

base::Result<int64_t> Db::Exec(std::string_view sql, Args args) {
  return WithConn([&](Conn& c) { return c.Exec(sql, args); });
}

base::Result<void> Db::ExecScript(std::string_view sql) {
  return WithConn([&](Conn& c) { return c.ExecScript(sql); });
}

base::Result<void> Db::Query(std::string_view sql, Args args, const RowFn& fn) {
  return WithConn([&](Conn& c) { return c.Query(sql, args, fn); });
}

base::Result<bool> Db::QueryRow(std::string_view sql, Args args, const RowFn& fn) {
  return WithConn([&](Conn& c) { return c.QueryRow(sql, args, fn); });
}

base::Result<std::optional<std::string>> Db::QueryText(std::string_view sql, Args args) {
  return WithConn([&](Conn& c) { return c.QueryText(sql, args); });
}

base::Result<void> Db::Transaction(const std::function<base::Result<void>(Conn&)>& fn) {
  return WithConn([&](Conn& c) -> base::Result<void> {
    if (auto r = c.Exec("begin immediate"); !r) return base::Fail(r.error());
    // Rolls back unless the commit went through, also when fn throws.
    struct Guard {
      Conn& c;
      bool done = false;
      // Runs while WithConn still holds the lock, so no other thread can slip a statement in
      // before the rollback. After a refused commit the transaction is still open, so it is needed
      // there too.
      ~Guard() {
        if (!done) (void)c.Exec("rollback");
      }
    } guard{c};
    if (auto r = fn(c); !r) return r;
    if (auto r = c.Exec("commit"); !r) return base::Fail(r.error());
    guard.done = true;
    return {};
  });
}

base::Result<void> Db::Locked(const std::function<base::Result<void>(Conn&)>& fn) {
  return WithConn([&](Conn& c) { return fn(c); });
}

base::Result<void> Db::Close() {
  if (!st_) return {};
  std::lock_guard lock(st_->mu);
  if (st_->db == nullptr) return {};
  sqlite3* db = st_->db;
  // Cleared before closing, so a second Close() finds nothing to do whatever the result is.
  st_->db = nullptr;
  int rc = sqlite3_close_v2(db);
  // The handle must not be used any more, so the error is built from rc alone.
  if (rc != SQLITE_OK) return base::Fail(SqlError(nullptr, rc));
  return {};
}

bool Db::Closed() const {
  if (!st_) return true;
  std::lock_guard lock(st_->mu);
  return st_->db == nullptr;
}

// Walks from the error down its causes and takes the first value that is not 0, so a wrapped
// SQLite error keeps its code.
int Code(const base::Error& e) {
  for (const base::Error* p = &e; p != nullptr; p = p->cause()) {
    if (p->value() != 0) return static_cast<int>(p->value());
  }
  return 0;
}

bool IsBusy(const base::Error& e) {
  // The low byte of an extended code is the primary one: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff is 5, SQLITE_BUSY.
  int code = Code(e) & 0xff;
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

}  // namespace xdb
