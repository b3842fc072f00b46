// Opening and closing the store, and the key-value table.
#include "core/chatsvr/store/store.h"

#include <string>

#include "core/chatsvr/store/statements.h"
#include "core/search/tokenizer.h"

namespace store {

// Adds the slash only where it is needed: "/data" and "/data/" give the same path. An empty
// dataDir leaves the bare file name, relative to the working directory.
base::Result<std::unique_ptr<Store>> OpenStore(const std::string& dataDir) {
  std::string path = dataDir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += kFileName;
  // The search index's triggers need the tokenizer on this connection.
  auto db = xdb::Open(path, xdb::Options{.setup = search::RegisterTokenizer});
  if (!db) return base::Fail(db.error());
  // The connection is closed before returning, and the schema error is reported whatever Close
  // returns.
  if (auto r = initSchema(*db); !r) {
    (void)db->Close();
    return base::Fail(r.error());
  }
  return std::make_unique<Store>(std::move(*db));
}

base::Result<void> Store::Close() { return db_.Close(); }

bool Store::Closed() const { return db_.Closed(); }

// Drops the value of a successful Exec, so a statement that matches no row counts as a success.
base::Result<void> Store::exec(std::string_view sql, xdb::Args args) {
  auto r = db_.Exec(sql, args);
  if (!r) return base::Fail(r.error());
  return {};
}

// A missing key reads as "", the same as a stored empty value.
base::Result<std::string> Store::KV(std::string_view key) {
  auto v = db_.QueryText("select v from kv where k=?", {key});
  if (!v) return base::Fail(v.error());
  return v->value_or("");
}

base::Result<void> Store::SetKV(std::string_view key, std::string_view value) {
  return exec(sql::kSetKV, {key, value});
}

base::Result<void> Store::DeleteKV(std::string_view key) {
  return exec("delete from kv where k=?", {key});
}

// The keys come sorted; an empty prefix gives the pattern "%" and lists every key.
base::Result<std::vector<std::string>> Store::KVKeys(std::string_view prefix) {
  std::vector<std::string> keys;
  auto r = db_.Query("select k from kv where k like ? order by k", {std::string(prefix) + "%"},
                     [&](const xdb::Row& row) -> base::Result<void> {
                       keys.push_back(row.Text(0));
                       return {};
                     });
  if (!r) return base::Fail(r.error());
  return keys;
}

}  // namespace store
