// Which FTS5 tokenizer search across conversations uses, measured on the
// search corpus (bench/search_corpus.h: 100,000 turns, half Chinese, half
// English) in a database file:
//   (a)  the "tessiv" tokenizer (core/search), as the application uses it
//        (no prefix index);
//   (a3) the same with prefix='3', to show what that index costs and buys;
//   (b)  SQLite's trigram tokenizer, with a LIKE over the rows for terms of
//        fewer than three characters (which trigrams cannot find).
// Each is an external-content table over the turns, as the application
// keeps it. For each: the time to build the index from the turns, its size
// (the FTS5 tables; the turns hold the text) beside the raw text, the cost
// of indexing one more turn, and the latency of typed queries ranked by
// bm25 (LIMIT 20) per kind of query, beside a LIKE scan over the same rows.
// The CPU time of a build is printed beside its wall clock: the machine is
// shared, and a gap between the two shows load.
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/search_corpus.h"
#include "core/search/query.h"
#include "core/search/tokenizer.h"
#include "core/search/tokens.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double CPUms() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

void Die(sqlite3* db, const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, db ? sqlite3_errmsg(db) : "");
  std::exit(1);
}

void Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), err);
    std::exit(1);
  }
}

sqlite3_stmt* Prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) Die(db, sql.c_str());
  return st;
}

int64_t Int(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = Prepare(db, sql);
  int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_finalize(st);
  return v;
}

sqlite3* Open(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Die(db, "open");
  if (!search::RegisterTokenizer(db)) Die(db, "register");
  Exec(db, "pragma journal_mode=wal; pragma synchronous=normal; pragma cache_size=-32768");
  return db;
}

const char* kColumns = "title, question, attachment, answer, thinking";

void Bind(sqlite3_stmt* st, int i, const std::string& s) {
  sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
}

// The turns of the corpus into a new database; the raw text size.
int64_t Fill(const std::string& path, const bench::SearchCorpus& c) {
  sqlite3* db = Open(path);
  Exec(db, "CREATE TABLE turns(id INTEGER PRIMARY KEY, session INTEGER, title TEXT, "
           "question TEXT, attachment TEXT, answer TEXT, thinking TEXT)");
  Exec(db, "BEGIN");
  sqlite3_stmt* st = Prepare(db, "INSERT INTO turns VALUES(?,?,?,?,?,?,?)");
  int64_t raw = 0;
  bench::GenerateSearchCorpus(c, [&](const bench::SearchTurn& t) {
    sqlite3_bind_int64(st, 1, t.id);
    sqlite3_bind_int(st, 2, t.session);
    Bind(st, 3, t.title);
    Bind(st, 4, t.question);
    Bind(st, 5, t.attachment);
    Bind(st, 6, t.answer);
    Bind(st, 7, t.thinking);
    if (sqlite3_step(st) != SQLITE_DONE) Die(db, "insert turn");
    sqlite3_reset(st);
    raw += t.title.size() + t.question.size() + t.attachment.size() + t.answer.size() +
           t.thinking.size();
  });
  sqlite3_finalize(st);
  Exec(db, "COMMIT");
  Exec(db, "pragma wal_checkpoint(truncate)");
  sqlite3_close(db);
  return raw;
}

struct Design {
  const char* name;
  const char* options;  // of the fts5 table
  bool trigram;
  bool recency = false;  // ORDER BY rowid DESC in place of bm25 (queries only)
};

struct Latency {
  double p50 = 0, p99 = 0;
  int n = 0;
};

Latency Summarize(std::vector<double> v) {
  Latency l;
  if (v.empty()) return l;
  std::sort(v.begin(), v.end());
  l.n = static_cast<int>(v.size());
  l.p50 = v[v.size() / 2];
  l.p99 = v[std::min(v.size() - 1, static_cast<size_t>(v.size() * 0.99))];
  return l;
}

struct QueryKind {
  const char* name;
  std::vector<std::string> typed;
};

// 30 of the words, at ranks spaced evenly on a log scale: from the most
// frequent to the rarest.
std::vector<std::string> Spread(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  size_t last = SIZE_MAX;
  for (int i = 0; i < 30 && !words.empty(); ++i) {
    size_t r = static_cast<size_t>(std::exp(i / 29.0 * std::log(double(words.size())))) - 1;
    r = std::min(r, words.size() - 1);
    if (r == last) r = last + 1;
    if (r >= words.size()) break;
    out.push_back(words[r]);
    last = r;
  }
  return out;
}

// Typed queries of each kind, from the corpus vocabularies (in order of
// frequency): finished words end in a space (no prefix), words being typed
// do not.
std::vector<QueryKind> Queries() {
  const auto& en = bench::EnglishVocabulary();
  const auto& zh = bench::ChineseVocabulary();
  auto plain = [](const std::string& w) {
    return w.find_first_of(".:_0123456789") == std::string::npos;
  };
  std::vector<std::string> words, idents, long6, zh1, zh2, zh3;
  for (const auto& w : en) {
    if (!plain(w)) idents.push_back(w);
    if (plain(w) && w.size() >= 3) words.push_back(w);
    if (plain(w) && w.size() >= 6) long6.push_back(w);
  }
  for (const auto& w : zh) {
    size_t chars = w.size() / 3;
    (chars == 1 ? zh1 : chars == 2 ? zh2 : zh3).push_back(w);
  }
  QueryKind en1{"English, 1 word", {}}, en2{"English, 2 words", {}};
  QueryKind ident{"identifier/version", idents};
  QueryKind c1{"CJK, 1 char", Spread(zh1)}, c2{"CJK, 2 chars", Spread(zh2)};
  QueryKind c3{"CJK, 3-4 chars", Spread(zh3)};
  QueryKind pre3{"prefix, 3-6 letters", {}}, pre2{"2 letters being typed", {}};
  std::vector<std::string> w1 = Spread(words);
  for (size_t i = 0; i < w1.size(); ++i) {
    en1.typed.push_back(w1[i] + " ");
    en2.typed.push_back(w1[i] + " " + w1[(i * 7 + 3) % w1.size()] + " ");
  }
  std::vector<std::string> w6 = Spread(long6);
  for (size_t i = 0; i < w6.size(); ++i) {
    pre3.typed.push_back(w6[i].substr(0, 3 + i % 4));
    pre2.typed.push_back(w6[i].substr(0, 2));
  }
  if (ident.typed.size() > 30) ident.typed.resize(30);
  return {en1, en2, ident, c1, c2, c3, pre3, pre2};
}

std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out;
}

size_t Chars(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// "(title LIKE ?n OR ... )" for bound parameter n.
std::string LikeAny(int n) {
  std::string p = "?" + std::to_string(n);
  return "(title LIKE " + p + " OR question LIKE " + p + " OR attachment LIKE " + p +
         " OR answer LIKE " + p + " OR thinking LIKE " + p + ")";
}

// Runs one typed query; the number of rows returned.
int RunQuery(sqlite3* db, const Design* d, const std::string& typed) {
  std::vector<std::string> likes;
  std::string sql, match;
  if (d == nullptr) {  // LIKE scan over every row: what ranking or counting needs
    for (const auto& t : search::ParseTyped(typed)) likes.push_back(t.text);
    sql = "SELECT count(*) FROM turns WHERE ";
    for (size_t i = 0; i < likes.size(); ++i) sql += (i ? " AND " : "") + LikeAny(int(i) + 1);
  } else if (!d->trigram) {
    match = search::MatchExpression(typed);
    sql = d->recency ? "SELECT rowid FROM fts WHERE fts MATCH ?1 ORDER BY rowid DESC LIMIT 20"
                     : "SELECT rowid FROM fts WHERE fts MATCH ?1 ORDER BY rank LIMIT 20";
  } else {
    for (const auto& t : search::ParseTyped(typed)) {
      if (Chars(t.text) >= 3) {
        match += (match.empty() ? "\"" : " AND \"") + Escape(t.text) + "\"";
      } else {
        likes.push_back(t.text);
      }
    }
    std::string where;
    for (size_t i = 0; i < likes.size(); ++i) where += " AND " + LikeAny(int(i) + 2);
    if (!match.empty()) {
      sql = "SELECT t.id FROM fts JOIN turns t ON t.id = fts.rowid WHERE fts MATCH ?1" + where +
            " ORDER BY fts.rank LIMIT 20";
    } else {
      // Nothing for the index: the first 20 rows a scan meets (unranked).
      sql = "SELECT id FROM turns WHERE 1" + where + " LIMIT 20";
    }
  }
  sqlite3_stmt* st = Prepare(db, sql);
  if (!match.empty()) Bind(st, 1, match);
  std::vector<std::string> pats;
  for (const auto& l : likes) pats.push_back("%" + l + "%");
  int first = d == nullptr ? 1 : 2;
  for (size_t i = 0; i < pats.size(); ++i) Bind(st, first + int(i), pats[i]);
  int rows = 0, rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) ++rows;
  if (rc != SQLITE_DONE) Die(db, sql.c_str());
  sqlite3_finalize(st);
  return rows;
}

std::vector<Latency> Measure(sqlite3* db, const Design* d, const std::vector<QueryKind>& kinds,
                             int perKind, int rounds) {
  std::vector<Latency> out;
  for (const auto& k : kinds) {
    size_t n = std::min<size_t>(perKind, k.typed.size());
    if (rounds > 1) {
      for (size_t i = 0; i < n; ++i) RunQuery(db, d, k.typed[i]);  // warm the cache
    }
    std::vector<double> ms;
    for (int r = 0; r < rounds; ++r) {
      for (size_t i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        RunQuery(db, d, k.typed[i]);
        ms.push_back(Ms(Clock::now() - t0));
      }
    }
    out.push_back(Summarize(ms));
  }
  return out;
}

struct Built {
  double buildMs = 0, buildCpuMs = 0;
  int64_t indexBytes = 0;
  double insertUs = 0;
  std::vector<Latency> lat;
  std::vector<Latency> recent;  // (a) only: newest first in place of bm25
};

int CountToken(void* ctx, const search::Token&) {
  ++*static_cast<int64_t*>(ctx);
  return 0;
}

Built Run(const std::string& path, const Design& d, const std::vector<QueryKind>& kinds,
          const bench::SearchCorpus& more) {
  Built b;
  sqlite3* db = Open(path);
  Exec(db, std::string("CREATE VIRTUAL TABLE fts USING fts5(") + kColumns +
               ", content='turns', content_rowid='id', " + d.options + ")");
  auto t0 = Clock::now();
  double c0 = CPUms();
  Exec(db, "INSERT INTO fts(fts) VALUES('rebuild')");
  Exec(db, "pragma wal_checkpoint(truncate)");
  b.buildMs = Ms(Clock::now() - t0);
  b.buildCpuMs = CPUms() - c0;
  b.indexBytes = Int(db, "SELECT sum(pgsize) FROM dbstat WHERE name LIKE 'fts%'");

  b.lat = Measure(db, &d, kinds, 30, 2);
  if (!d.trigram) {
    Design newest = d;
    newest.recency = true;
    b.recent = Measure(db, &newest, kinds, 30, 2);
  }

  // One more turn at a time into the built index, as the triggers do it,
  // 1,000 of them in one transaction: the index's share of the cost.
  Exec(db, "BEGIN");
  sqlite3_stmt* row = Prepare(db, "INSERT INTO turns VALUES(?,?,?,?,?,?,?)");
  sqlite3_stmt* idx = Prepare(db, std::string("INSERT INTO fts(rowid, ") + kColumns +
                                      ") VALUES(?,?,?,?,?,?)");
  double ftsMs = 0;
  int n = 0;
  bench::GenerateSearchCorpus(more, [&](const bench::SearchTurn& t) {
    int64_t id = 1000000 + t.id;
    sqlite3_bind_int64(row, 1, id);
    sqlite3_bind_int(row, 2, t.session);
    const std::string* f[] = {&t.title, &t.question, &t.attachment, &t.answer, &t.thinking};
    for (int i = 0; i < 5; ++i) Bind(row, 3 + i, *f[i]);
    if (sqlite3_step(row) != SQLITE_DONE) Die(db, "insert turn");
    sqlite3_reset(row);
    auto s0 = Clock::now();
    sqlite3_bind_int64(idx, 1, id);
    for (int i = 0; i < 5; ++i) Bind(idx, 2 + i, *f[i]);
    if (sqlite3_step(idx) != SQLITE_DONE) Die(db, "insert into index");
    sqlite3_reset(idx);
    ftsMs += Ms(Clock::now() - s0);
    ++n;
  });
  auto s0 = Clock::now();
  Exec(db, "COMMIT");  // FTS5 writes its pending terms here
  ftsMs += Ms(Clock::now() - s0);
  b.insertUs = ftsMs * 1000 / n;
  sqlite3_finalize(row);
  sqlite3_finalize(idx);
  sqlite3_close(db);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  // --all adds (a3), the tokenizer with a prefix index.
  bool all = argc > 1 && std::string(argv[1]) == "--all";
  char tmpl[] = "/tmp/search_bench_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  const bench::SearchCorpus corpus;  // 5,000 sessions x 20 turns
  bench::SearchCorpus more;          // turns added to a built index
  more.sessions = 50;
  more.seed = 2;

  auto t0 = Clock::now();
  std::string base = dir + "/turns.db";
  int64_t raw = Fill(base, corpus);
  std::printf("corpus: %d turns (%d sessions x %d), raw text %.1f MB, written in %.1f s\n",
              corpus.sessions * corpus.turnsPerSession, corpus.sessions, corpus.turnsPerSession,
              raw / 1e6, Ms(Clock::now() - t0) / 1e3);

  std::vector<Design> designs = {
      {"(a) tessiv", "tokenize='tessiv'", false},
      {"(b) trigram + LIKE", "tokenize='trigram'", true},
  };
  if (all) designs.insert(designs.begin() + 1, {"(a3) tessiv, prefix='3'", "tokenize='tessiv', prefix='3'", false});
  {
    // The tokenizer alone over the same text: its share of a build.
    int64_t tokens = 0;
    double c0 = CPUms();
    bench::GenerateSearchCorpus(corpus, [&](const bench::SearchTurn&) {});
    double gen = CPUms() - c0;
    c0 = CPUms();
    bench::GenerateSearchCorpus(corpus, [&](const bench::SearchTurn& t) {
      for (const std::string* f : {&t.title, &t.question, &t.attachment, &t.answer, &t.thinking}) {
        search::Tokenize(*f, search::TokenMode::kDocument, &CountToken, &tokens);
      }
    });
    std::printf("tokenizer alone (documents): %.1f s CPU for %.1f M terms\n",
                (CPUms() - c0 - gen) / 1e3, tokens / 1e6);
  }
  auto kinds = Queries();
  std::vector<Built> built;
  for (const Design& d : designs) {
    std::string path = dir + "/design.db";
    std::filesystem::copy_file(base, path, std::filesystem::copy_options::overwrite_existing);
    built.push_back(Run(path, d, kinds, more));
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
    std::fflush(stdout);
  }
  std::vector<Latency> like;
  {
    sqlite3* db = Open(base);
    like = Measure(db, nullptr, kinds, 2, 1);
    sqlite3_close(db);
  }

  std::printf("\nindex (targets: build <= 20 s, size <= 1.5x raw text)\n");
  std::printf("  %-24s %10s %10s %12s %8s %14s\n", "design", "build s", "CPU s", "index MB",
              "x raw", "insert us/turn");
  for (size_t i = 0; i < built.size(); ++i) {
    const Built& b = built[i];
    std::printf("  %-24s %10.1f %10.1f %12.1f %8.2f %14.0f\n", designs[i].name, b.buildMs / 1e3,
                b.buildCpuMs / 1e3, b.indexBytes / 1e6, double(b.indexBytes) / raw, b.insertUs);
  }
  std::printf("\nquery latency, ms, p50 / p99 (ranked by bm25, LIMIT 20; targets p50 <= 10, "
              "p99 <= 50)\n");
  std::printf("  %-22s", "query kind");
  for (const Design& d : designs) std::printf(" %24s", d.name);
  std::printf(" %24s %18s\n", "(a) newest first", "LIKE scan");
  for (size_t k = 0; k < kinds.size(); ++k) {
    std::printf("  %-22s", kinds[k].name);
    for (const Built& b : built) {
      std::printf("        %7.2f / %7.2f", b.lat[k].p50, b.lat[k].p99);
    }
    std::printf("        %7.2f / %7.2f", built[0].recent[k].p50, built[0].recent[k].p99);
    std::printf("  %7.1f / %7.1f\n", like[k].p50, like[k].p99);
  }
  std::printf("\n  examples: ");
  for (const auto& k : kinds) std::printf("[%s] ", k.typed[0].c_str());
  std::printf("\n  (b) finds 1-2 character terms by a LIKE scan that stops at the first 20 rows "
              "(unranked);\n  (a) newest first: the same MATCH ordered by rowid DESC in place of bm25; LIKE scan: count of all matching rows, %d queries per kind.\n",
              like.empty() ? 0 : like[0].n);
  std::filesystem::remove_all(dir);
  return 0;
}
