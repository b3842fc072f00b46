#include "core/search/tokenizer.h"

#include <string>

#include "core/search/tokens.h"

namespace search {

namespace {

// The tokenizer has no settings: one static instance serves every table.
int Create(void*, const char**, int, Fts5Tokenizer** out) {
  static int instance;
  *out = reinterpret_cast<Fts5Tokenizer*>(&instance);
  return SQLITE_OK;
}

void Delete(Fts5Tokenizer*) {}

struct Forward {
  void* ctx;
  int (*xToken)(void*, int, const char*, int, int, int);
};

int Emit(void* p, const Token& t) {
  auto* f = static_cast<Forward*>(p);
  return f->xToken(f->ctx, 0, t.text.data(),
                   static_cast<int>(t.text.size()), t.start, t.end);
}

// Queries (with or without PREFIX) are cut as queries; documents and the
// text that auxiliary functions (highlight, snippet) walk as documents, so
// offsets and positions match the index.
int Run(Fts5Tokenizer*, void* ctx, int flags, const char* text, int n,
        int (*xToken)(void*, int, const char*, int, int, int)) {
  if (text == nullptr || n <= 0) return SQLITE_OK;
  Forward f{ctx, xToken};
  TokenMode mode = (flags & FTS5_TOKENIZE_QUERY) ? TokenMode::kQuery : TokenMode::kDocument;
  return Tokenize(std::string_view(text, static_cast<size_t>(n)), mode, &Emit, &f);
}

}  // namespace

base::Result<void> RegisterTokenizer(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) {
    return base::Fail(std::string("search: no FTS5 in SQLite: ") + sqlite3_errmsg(db));
  }
  fts5_api* api = nullptr;
  sqlite3_bind_pointer(stmt, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (api == nullptr || api->iVersion < 2) return base::Fail("search: no FTS5 API");
  static fts5_tokenizer tok{&Create, &Delete, &Run};
  if (api->xCreateTokenizer(api, "tessiv", nullptr, &tok, nullptr) != SQLITE_OK) {
    return base::Fail(std::string("search: registering the tokenizer: ") + sqlite3_errmsg(db));
  }
  return {};
}

}  // namespace search
