/*
 * Answers text searches over the store's index and fills that index for older rows. A query is
 * checked, planned and run against the store; then each row is reduced to the column that best
 * shows the hit, a snippet and its marks. The constructor decides from two stored entries whether
 * older rows still wait, and the fill works through them in batches, broadcasting progress. Both
 * sides share only the indexing flag, which each answer carries so that a client knows results may
 * be incomplete.
 */
#include "core/chatsvr/search/search.h"

#include <charconv>

#include "core/apierr/apierr.h"
#include "core/base/log.h"
#include "core/base/strings.h"
#include "core/chatsvr/hub/hub.h"
#include "core/chatsvr/store/store.h"
#include "core/search/query.h"
#include "core/search/snippet.h"

namespace chatsvr {

using json = nlohmann::json;

namespace {

// The cursor is the offset of the next page; opaque to clients.
constexpr std::string_view kCursorPrefix = "o";
constexpr int kMaxOffset = 10'000;

base::Result<int> ParseCursor(std::string_view cursor) {
  if (cursor.empty()) return 0;
  auto bad = [] { return base::Fail(apierr::New(400, "BAD_CURSOR", "cursor is not one this search gave")); };
  if (!cursor.starts_with(kCursorPrefix)) return bad();
  cursor.remove_prefix(kCursorPrefix.size());
  int offset = -1;
  auto [end, ec] = std::from_chars(cursor.data(), cursor.data() + cursor.size(), offset);
  // from_chars stops at the first character it can't use, so "o1x" parses as 1 and only the end
  // check refuses it. "o-1" parses fully and needs the sign check; a bare "o" or a number too big
  // for int sets ec.
  if (ec != std::errc() || end != cursor.data() + cursor.size() || offset < 0 || offset > kMaxOffset) {
    return bad();
  }
  return offset;
}

// The column of a row the hit is in, and its text: the title for a title
// row; else the first of question, attachment names, answer and thinking
// that holds every term (a thinking hit shows as "answer").
std::pair<const char*, const std::string*> Where(const store::SearchRow& row, std::string_view typed) {
  // An empty turnID marks a title row. The returned pointer aims into row, so row must outlive it.
  if (row.turnID.empty()) return {"title", &row.title};
  const std::pair<const char*, const std::string*> cols[] = {
      {"question", &row.question},
      {"attachment", &row.attachment},
      {"answer", &row.answer},
      {"answer", &row.thinking},
  };
  for (const auto& c : cols) {
    if (!c.second->empty() && search::Matches(*c.second, typed)) return c;
  }
  // Terms spread over several columns: the first one that holds text.
  for (const auto& c : cols) {
    if (!c.second->empty()) return c;
  }
  return cols[0];
}

}  // namespace

Search::Search(store::Store& store, hub::Hub& hub) : store_(store), hub_(hub) {
  auto left = store_.KV("search_backfill_turns");
  auto titles = store_.KV("search_backfill_sessions");
  indexing_ = (left && !left->empty()) || (titles && !titles->empty());
}

void Search::FillOlderRows(const base::Context& ctx) {
  if (!indexing_) return;
  auto total = store_.OlderRowsToIndex();
  if (!total) {
    base::Log("search index: " + total.error().Text());
    return;
  }
  int64_t done = 0;
  hub_.Broadcast({{"type", "search_indexing"}, {"done", 0}, {"total", *total}});
  while (!ctx.Done()) {
    auto n = store_.IndexOlderRows(kFillBatch);
    if (!n) {
      base::Log("search index: " + n.error().Text());
      return;
    }
    done += *n;
    // An empty batch alone doesn't end the fill; only a fresh count of zero does.
    if (*n == 0) {
      auto left = store_.OlderRowsToIndex();
      if (left && *left == 0) break;
      continue;  // the titles are done; the turns come next
    }
    hub_.Broadcast({{"type", "search_indexing"}, {"done", std::min(done, *total)}, {"total", *total}});
  }
  // Stopping early leaves the flag set, so queries go on reporting an incomplete index.
  if (ctx.Done()) return;
  // Cleared before the last event, so a client that searches again on receiving it is no longer
  // told that indexing runs.
  indexing_ = false;
  hub_.Broadcast({{"type", "search_indexing"}, {"done", *total}, {"total", *total}});
}

base::Result<json> Search::Query(std::string_view typed, int limit, std::string_view cursor) {
  if (base::IsBlank(typed)) {
    return base::Fail(apierr::New(400, "BAD_QUERY", "q must not be blank"));
  }
  auto offset = ParseCursor(cursor);
  if (!offset) return base::Fail(offset.error());
  limit = std::clamp(limit, 1, kMaxLimit);
  json results = json::array();
  json next = nullptr;
  const search::Plan plan = search::PlanQuery(typed);
  // Text that isn't blank may still plan to nothing; that gives an empty page, not an error.
  if (!plan.match.empty() || !plan.chars.empty()) {
    // The extra row shows whether another page exists without a count. With 25 matches and limit
    // 20, the first call gets 21, drops one and gives "o20"; the second gets 5 and leaves next
    // null.
    auto rows = store_.Search(plan.match, plan.chars, limit + 1, *offset);
    if (!rows) return base::Fail(rows.error());
    if (static_cast<int>(rows->size()) > limit) {
      rows->pop_back();
      next = std::string(kCursorPrefix) + std::to_string(*offset + limit);
    }
    for (const store::SearchRow& row : *rows) {
      auto [where, text] = Where(row, typed);
      search::Snippet snip = search::MakeSnippet(*text, typed);
      json marks = json::array();
      for (const auto& m : snip.marks) marks.push_back({m[0], m[1]});
      json r = {{"sessionId", row.sessionID},
                {"sessionTitle", row.sessionTitle},
                {"where", where},
                {"snippet", std::move(snip.text)},
                {"marks", std::move(marks)},
                {"createdAt", row.createdAt}};
      if (!row.turnID.empty()) r["turnId"] = row.turnID;
      results.push_back(std::move(r));
    }
  }
  return json{{"results", std::move(results)}, {"next", std::move(next)}, {"indexing", Indexing()}};
}

}  // namespace chatsvr
