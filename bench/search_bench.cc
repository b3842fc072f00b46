// Search across conversations end to end, on the store the program uses:
// 100,000 turns (5,000 sessions x 20, half Chinese, half English; see
// search_corpus.h) written through the store with the index kept by its
// triggers; the cost the index adds to storing one answer; the background
// fill of the whole history (a database from before the index); the size
// of the index beside the raw text; and the latency of Search::Query (the
// API's work: match, rank, snippets) for 1-word, 2-word, short Chinese and
// prefix queries, beside a LIKE scan of the same rows in the same run.
//
//   search_bench [--sessions N]   (default 5000; 20 turns each)
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/search_corpus.h"
#include "core/chatsvr/hub/hub.h"
#include "core/chatsvr/search/search.h"
#include "core/chatsvr/store/batch.h"
#include "core/chatsvr/store/store.h"
#include "core/model/id.h"
#include "testsupport/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double CPUs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Latency {
  double p50 = 0, p99 = 0;
};

Latency Percentiles(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

int64_t Int(store::Store& st, const std::string& sql) {
  int64_t v = -1;
  (void)st.db().QueryRow(sql, {}, [&](const xdb::Row& r) -> base::Result<void> {
    v = r.Int(0);
    return {};
  });
  return v;
}

// Words spread over the vocabulary from the most frequent to rare ones.
std::vector<std::string> Spread(const std::vector<std::string>& vocab, size_t n,
                                bool (*keep)(const std::string&)) {
  std::vector<std::string> kept;
  for (const auto& w : vocab) {
    if (keep(w)) kept.push_back(w);
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < n && !kept.empty(); ++i) {
    // Log-spaced ranks: frequent words and rare ones alike.
    double f = n == 1 ? 0 : static_cast<double>(i) / (n - 1);
    size_t r = static_cast<size_t>(std::pow(static_cast<double>(kept.size()), f)) - 1;
    out.push_back(kept[std::min(r, kept.size() - 1)]);
  }
  return out;
}

size_t Chars(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  bench::SearchCorpus corpus;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--sessions") == 0) corpus.sessions = std::atoi(argv[++i]);
  }
  (void)model::NewID();
  testsupport::TempDir dir("search_bench");
  auto opened = store::OpenStore(dir.path().string());
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().Text().c_str());
    return 1;
  }
  std::unique_ptr<store::Store> st = std::move(*opened);

  // 1. The history, written through the store in transactions of one
  // session (as an import writes), the index kept by the triggers.
  int64_t rawBytes = 0;
  std::vector<bench::SearchTurn> batch;
  std::vector<std::string> answerIDs;
  auto flush = [&]() -> bool {
    if (batch.empty()) return true;
    auto r = store::InTransaction(*st, [&](store::Tx& tx) -> base::Result<void> {
      const auto& first = batch.front();
      const std::string sid = "s" + std::to_string(first.session);
      if (auto r = tx.CreateSession({.ID = sid, .Title = first.title, .OwnerID = "dev",
                                     .CreatedAt = first.id, .UpdatedAt = first.id});
          !r) {
        return r;
      }
      std::string parent = "0";
      for (const auto& t : batch) {
        model::Turn turn{.ID = "t" + std::to_string(t.id), .SessionID = sid, .ParentTurnID = parent,
                         .Q = {.Text = t.question, .CreatedAt = t.id}, .CreatedAt = t.id};
        if (!t.attachment.empty()) {
          turn.Q.Attachments.push_back({.ID = "a" + std::to_string(t.id), .Name = t.attachment,
                                        .MIME = "text/plain", .Size = 1});
        }
        if (auto r = tx.UpsertTurn(turn); !r) return r;
        model::Answer a{.Status = "done", .CreatedAt = t.id};
        if (!t.thinking.empty()) a.Blocks.push_back({{"type", "thinking"}, {"thinking", t.thinking}});
        a.Blocks.push_back({{"type", "text"}, {"text", t.answer}});
        if (auto r = tx.PutAnswer(turn.ID, "local", a); !r) return r;
        parent = turn.ID;
      }
      return {};
    });
    if (!r) std::fprintf(stderr, "write: %s\n", r.error().Text().c_str());
    batch.clear();
    return static_cast<bool>(r);
  };
  auto t0 = Clock::now();
  double c0 = CPUs();
  bool ok = true;
  int64_t turns = 0;
  bench::GenerateSearchCorpus(corpus, [&](const bench::SearchTurn& t) {
    if (!ok) return;
    if (!batch.empty() && batch.front().session != t.session) ok = flush();
    rawBytes += t.question.size() + t.attachment.size() + t.answer.size() + t.thinking.size();
    if (batch.empty()) rawBytes += t.title.size();
    if (answerIDs.size() < 2000 && t.id % 50 == 0) answerIDs.push_back("t" + std::to_string(t.id));
    batch.push_back(t);
    ++turns;
  });
  if (!ok || !flush()) return 1;
  const double writeS = Since(t0), writeCPU = CPUs() - c0;
  std::printf("history: %lld turns in %d sessions, raw text %.1f MB, written with the index in %.1f s (%.1f s CPU)\n",
              static_cast<long long>(turns), corpus.sessions, rawBytes / 1e6, writeS, writeCPU);

  // 2. What the index adds to storing one answer: the same answers stored
  // again (each its own transaction, as a generation stores it), with the
  // index's answer triggers and without them.
  auto storeAnswers = [&]() {
    model::Answer a{.Status = "done", .CreatedAt = 1};
    a.Blocks.push_back({{"type", "text"}, {"text", std::string(1200, 'x') + " 答案 answer text"}});
    auto t = Clock::now();
    for (const auto& id : answerIDs) (void)st->PutAnswer(id, "local", a);
    return Since(t) * 1e6 / answerIDs.size();
  };
  const double withIndex = storeAnswers();
  (void)st->db().ExecScript(
      "drop trigger search_answers_ai; drop trigger search_answers_au; drop trigger search_answers_ad;");
  const double without = storeAnswers();
  std::printf("storing one answer (%zu, each its own transaction): %.0f us with the index, %.0f us without: +%.0f us\n",
              answerIDs.size(), withIndex, without, withIndex - without);

  // 3. A database from before the index: the whole history indexed by the
  // background fill.
  (void)st->db().ExecScript("drop table search_fts; drop table search_docs;");
  (void)st->Close();
  st.reset();
  opened = store::OpenStore(dir.path().string());
  if (!opened) return 1;
  st = std::move(*opened);
  hub::Hub hub;
  chatsvr::Search search(*st, hub);
  t0 = Clock::now();
  c0 = CPUs();
  search.FillOlderRows(base::Context::Background());
  const double fillS = Since(t0), fillCPU = CPUs() - c0;
  std::printf("index of the whole history by the background fill: %.1f s (%.1f s CPU; target <= 20 s)%s\n", fillS,
              fillCPU, search.Indexing() ? " NOT FINISHED" : "");

  // 4. Sizes.
  const int64_t fts = Int(*st, "select sum(pgsize) from dbstat where name like 'search_fts%'");
  const int64_t docs = Int(*st, "select sum(pgsize) from dbstat where name like 'search_docs%'");
  std::printf("indexed: %lld rows holding %.1f MB of text\n",
              static_cast<long long>(Int(*st, "select count(*) from search_docs")),
              Int(*st, "select sum(length(cast(title as blob)) + length(cast(question as blob)) + "
                       "length(cast(attachment as blob)) + length(cast(answer as blob)) + "
                       "length(cast(thinking as blob))) from search_docs") / 1e6);
  std::printf("index size: FTS5 %.1f MB = %.2fx raw text (target <= 1.5x); its text table search_docs %.1f MB\n",
              fts / 1e6, static_cast<double>(fts) / rawBytes, docs / 1e6);

  // 5. Queries through Search::Query, 20 results with snippets.
  auto ascii = [](const std::string& w) { return !w.empty() && static_cast<unsigned char>(w[0]) < 0x80; };
  auto cjk1 = [](const std::string& w) { return Chars(w) == 1 && static_cast<unsigned char>(w[0]) >= 0x80; };
  auto cjk2 = [](const std::string& w) { return Chars(w) == 2 && static_cast<unsigned char>(w[0]) >= 0x80; };
  auto longWord = [](const std::string& w) { return w.size() >= 6 && std::isalpha(static_cast<unsigned char>(w[0])); };
  const auto en = Spread(bench::EnglishVocabulary(), 30, ascii);
  const auto zh1 = Spread(bench::ChineseVocabulary(), 30, cjk1);
  const auto zh2 = Spread(bench::ChineseVocabulary(), 30, cjk2);
  const auto longs = Spread(bench::EnglishVocabulary(), 30, longWord);
  std::vector<std::string> two, prefix;
  for (size_t i = 0; i < en.size(); ++i) two.push_back(en[i] + " " + en[(i * 7 + 3) % en.size()]);
  for (size_t i = 0; i < longs.size(); ++i) prefix.push_back(longs[i].substr(0, 3 + i % 4));
  struct Kind {
    const char* name;
    const std::vector<std::string>* queries;
  } kinds[] = {{"English, 1 word", &en}, {"English, 2 words", &two}, {"Chinese, 1 character", &zh1},
               {"Chinese, 2 characters", &zh2},
               {"prefix, 3-6 letters", &prefix}};
  std::printf("\nquery latency, ms (Search::Query: 20 results with snippets; targets p50 <= 10, p99 <= 50)\n");
  std::printf("  %-26s %10s %10s %14s\n", "query kind", "p50", "p99", "LIKE scan");
  for (const Kind& k : kinds) {
    std::vector<double> ms;
    for (int round = 0; round < 3; ++round) {
      for (const auto& q : *k.queries) {
        auto t = Clock::now();
        auto r = search.Query(q, 20, "");
        ms.push_back(Since(t) * 1e3);
        if (!r) std::fprintf(stderr, "query %s: %s\n", q.c_str(), r.error().Text().c_str());
      }
    }
    // The same rows found by a scan of the stored text (two queries).
    std::vector<double> like;
    for (size_t i = 0; i < 2 && i < k.queries->size(); ++i) {
      std::string word = (*k.queries)[i * k.queries->size() / 2];
      word = word.substr(0, word.find(' '));
      auto t = Clock::now();
      (void)st->db().QueryRow(
          "select count(*) from search_docs where title like ?1 or question like ?1 or answer like ?1", {"%" + word + "%"},
          [](const xdb::Row&) -> base::Result<void> { return {}; });
      like.push_back(Since(t) * 1e3);
    }
    const Latency l = Percentiles(ms);
    std::printf("  %-26s %10.2f %10.2f %14.1f\n", k.name, l.p50, l.p99, Percentiles(like).p50);
  }
  return 0;
}
