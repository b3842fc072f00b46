// The search route of the local API:
//   GET /api/search?q=<text>&limit=<n>&cursor=<opaque>
#pragma once

#include "core/chatsvr/state/route_guard.h"
#include "core/httpx/router.h"

namespace chatsvr {

class Search;

void RegisterSearchRoutes(httpx::Router& rt, const Guard& guarded, Search& search);

}  // namespace chatsvr
