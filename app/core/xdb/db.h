// xdb: a thin wrapper over one SQLite connection.
//
// A Db owns exactly one connection and a mutex. Every call takes the mutex
// for its whole duration, so statements issued from many threads run one at
// a time, and a query's rows are read to the end (and the statement freed)
// before the call returns. Transaction() holds the mutex from BEGIN to
// COMMIT/ROLLBACK, so other callers wait for the whole transaction.
//
// Errors carry SQLite's own message ("UNIQUE constraint failed: t.id",
// "database is locked", ...) and its extended result code (Code()).
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace xdb {

// The text of every operation on a closed Db.
inline constexpr std::string_view kClosedText = "sql: database is closed";

// A value bound to one "?" parameter: null, a 64-bit integer (booleans bind
// as 1 and 0) or text.
class Arg {
 public:
  Arg(std::nullptr_t) : v_(nullptr) {}
  template <std::integral T>
  Arg(T v) : v_(static_cast<int64_t>(v)) {}
  Arg(std::string v) : v_(std::move(v)) {}
  Arg(std::string_view v) : v_(std::string(v)) {}
  Arg(const char* v) : v_(std::string(v)) {}

  const std::variant<std::nullptr_t, int64_t, std::string>& value() const { return v_; }

 private:
  std::variant<std::nullptr_t, int64_t, std::string> v_;
};
using Args = std::initializer_list<Arg>;

// The current row of a running query; valid only inside the row callback.
class Row {
 public:
  explicit Row(sqlite3_stmt* st) : st_(st) {}
  int Columns() const;
  bool IsNull(int col) const;
  // The column as text; "" for null.
  std::string Text(int col) const;
  // The same text without a copy, valid until the statement steps on.
  std::string_view TextView(int col) const;
  // The column as text; nullopt for null.
  std::optional<std::string> NullableText(int col) const;
  // The column as an integer; 0 for null.
  int64_t Int(int col) const;

 private:
  sqlite3_stmt* st_;
};

// Called once per row; an error stops the query and is returned by it.
using RowFn = std::function<base::Result<void>(const Row&)>;

// Runs statements on a connection whose lock the caller already holds. Db
// hands one to Transaction()'s callback; it is not used on its own.
class Conn {
 public:
  explicit Conn(sqlite3* db) : db_(db) {}

  // Runs one statement; returns the number of rows it changed.
  base::Result<int64_t> Exec(std::string_view sql, Args args = {});
  // Runs a script of statements without parameters.
  base::Result<void> ExecScript(std::string_view sql);
  // Runs one query and calls fn for every row, reading to the end.
  base::Result<void> Query(std::string_view sql, Args args, const RowFn& fn);
  // Runs one query and calls fn for its first row only; false when there is
  // no row.
  base::Result<bool> QueryRow(std::string_view sql, Args args, const RowFn& fn);
  // The first column of the first row as text ("" for NULL); nullopt when
  // there is no row.
  base::Result<std::optional<std::string>> QueryText(std::string_view sql, Args args);

 private:
  sqlite3* db_;
};

// Open settings; the defaults are the application's.
struct Options {
  // How long a statement waits for a lock held by another connection.
  int busy_timeout_ms = 5000;
  // Run on the new connection after the pragmas, before any other use (e.g.
  // to register functions or tokenizers that the schema names); an error
  // fails the open.
  std::function<base::Result<void>(sqlite3*)> setup;
};

class Db;

// Opens (creating when missing) the database file at path:
//  1. creates the parent directory with missing parents, permission 0700
//     (error "create data dir: " + cause);
//  2. creates a missing file with permission 0600; SQLite gives the -wal and
//     -shm files the permission of the database file;
//  3. opens one connection with the busy time-out, journal_mode WAL and
//     foreign keys on; running those pragmas is the first access to the
//     file, so a locked or damaged file fails here and nothing stays open.
// A path of "" or ":memory:" or a "file:" URI is refused.
base::Result<Db> Open(const std::string& path, const Options& opts = {});

// The connection, shared by every thread of the process. Row callbacks and
// transaction callbacks run under the lock and must not call back into the
// same Db (that would deadlock); use the Conn they are given.
class Db {
 public:
  Db();   // a closed Db
  ~Db();  // closes the connection
  Db(Db&&) noexcept;
  Db& operator=(Db&&) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  base::Result<int64_t> Exec(std::string_view sql, Args args = {});
  base::Result<void> ExecScript(std::string_view sql);
  base::Result<void> Query(std::string_view sql, Args args, const RowFn& fn);
  base::Result<bool> QueryRow(std::string_view sql, Args args, const RowFn& fn);
  base::Result<std::optional<std::string>> QueryText(std::string_view sql, Args args);

  // BEGIN IMMEDIATE, fn, COMMIT. An error from fn rolls back and is returned;
  // a failed COMMIT is rolled back and returned. Taking the write lock at
  // BEGIN lets the busy time-out cover the whole transaction.
  base::Result<void> Transaction(const std::function<base::Result<void>(Conn&)>& fn);
  // Runs fn with the connection locked and no transaction of its own: the
  // statements fn runs see no write of this process in between (every
  // writer waits for the lock), so several reads give one consistent view.
  base::Result<void> Locked(const std::function<base::Result<void>(Conn&)>& fn);

  // Closes the connection after any running call; later calls fail with
  // kClosedText. Closing twice is no error.
  base::Result<void> Close();
  bool Closed() const;

 private:
  friend base::Result<Db> Open(const std::string& path, const Options& opts);
  struct State;
  explicit Db(sqlite3* db);

  template <typename Fn>
  auto WithConn(Fn&& fn) -> decltype(fn(std::declval<Conn&>()));

  std::unique_ptr<State> st_;
};

// The SQLite extended result code recorded in an error from this unit, or 0.
int Code(const base::Error& e);
// True for "database is locked" / "database table is locked" errors.
bool IsBusy(const base::Error& e);

}  // namespace xdb
