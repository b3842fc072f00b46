/*
 * Parses the search request's parameters, hands them to Search and writes its result or error as
 * the response.
 */
#include "core/chatsvr/search/search_routes.h"

#include <charconv>

#include "core/apierr/apierr.h"
#include "core/chatsvr/search/search.h"
#include "core/httpx/json.h"

namespace chatsvr {

// The handler keeps a reference to search, which must outlive the router.
void RegisterSearchRoutes(httpx::Router& rt, const Guard& guarded, Search& search) {
  rt.Handle("GET", "/api/search", guarded([&search](httpx::Request& r, httpx::ResponseWriter& w) {
              int limit = 20;
              if (r.HasQuery("limit")) {
                const std::string text = r.Query("limit");
                auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
                // A limit that is present but empty, "20x" or 0 is refused, while 1000 passes here
                // and is lowered to kMaxLimit by Query.
                if (ec != std::errc() || end != text.data() + text.size() || limit < 1) {
                  return apierr::Write(w, apierr::New(400, "BAD_QUERY", "limit must be a positive number"));
                }
              }
              auto res = search.Query(r.Query("q"), limit, r.Query("cursor"));
              if (!res) return apierr::Write(w, res.error());
              httpx::WriteJSON(w, 200, *res);
            }));
}

}  // namespace chatsvr
