// Search: search across every conversation — titles, questions, attachment
// names, answers and thinking of every version of every turn — through the
// store's index, and the background fill of that index for a database from
// before it.
//
// Threads: Query on HTTP connection threads; FillOlderRows on one
// background task (App::Start). State: the "indexing" flag, an atomic; no
// lock. The store serialises the index's reads and writes.
#pragma once

#include <atomic>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"

namespace store {
class Store;
}
namespace hub {
class Hub;
}

namespace chatsvr {

class Search {
 public:
  // Rows indexed per transaction of the fill: short enough that a send or
  // an answer waits little for the connection between two of them.
  static constexpr int kFillBatch = 500;
  // The most results one call returns.
  static constexpr int kMaxLimit = 100;

  Search(store::Store& store, hub::Hub& hub);
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;

  // Whether older rows still wait for the index (results may lack them).
  bool Indexing() const { return indexing_.load(); }
  // Indexes the rows from before the index a batch at a time until none is
  // left or ctx ends, announcing progress as "search_indexing" events
  // ({"done","total"}; done == total at the end). A failed batch ends the
  // fill for this run; the next start goes on from where it stopped.
  void FillOlderRows(const base::Context& ctx);

  // The answer of GET /api/search: {"results":[...],"next":cursor|null,
  // "indexing":bool}. typed is what the user typed (text, never syntax);
  // limit 1..kMaxLimit; cursor "" or one this gave. 400 "BAD_QUERY" for a
  // blank query, "BAD_CURSOR" for a cursor it did not give.
  base::Result<nlohmann::json> Query(std::string_view typed, int limit, std::string_view cursor);

 private:
  store::Store& store_;
  hub::Hub& hub_;
  std::atomic<bool> indexing_{false};
};

}  // namespace chatsvr
