// Posting to the sync service and following its redirects by a policy that
// keeps credentials with their origin.
#pragma once

#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/httpx/client.h"

namespace sessionsvr {

inline constexpr int kMaxRequests = 10;  // requests per call, redirects included

// What a redirect hop from one URL to another may carry.
enum class Hop {
  kSameOrigin,  // scheme, host and port agree, or http -> https of the same host
  kCrossOrigin, // another origin: Authorization is dropped, auth calls stop
  kRefused,     // https -> http, or a URL that is not http(s)
};
Hop classifyHop(std::string_view from, std::string_view to);

struct Exchange {
  int status = 0;
  std::string contentType;
  std::string body;  // at most the limit given to postFollow
};

// Sends req (POST with its body) and follows 301/302/303/307/308 answers:
// every hop repeats method and body and carries X-Language, X-Trace-Id,
// Content-Type and Accept; Authorization only while the hops stay on the
// first request's origin. A call whose authCall is set fails on a
// cross-origin hop. The 11th request is not made ("stopped after 10
// redirects"). The final answer's body is read up to limit bytes; a longer
// body fails the call (RemoteError "HttpError").
base::Result<Exchange> postFollow(const httpx::Client& http, const base::Context& ctx,
                                  httpx::ClientRequest req, bool authCall, size_t limit);

// Follows redirects of an arbitrary request by the same rules and returns the
// final response unread.
base::Result<httpx::ClientResponse> doFollow(const httpx::Client& http, const base::Context& ctx,
                                             httpx::ClientRequest req, bool authCall);

}  // namespace sessionsvr
