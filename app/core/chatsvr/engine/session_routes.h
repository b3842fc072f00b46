// The session routes of the local API: create, list, open, select a
// version, rename, delete one, delete all.
#pragma once

#include "core/chatsvr/state/route_guard.h"
#include "core/httpx/router.h"

namespace chatsvr {

class Sessions;

void RegisterSessionRoutes(httpx::Router& rt, const Guard& guarded, Sessions& sessions);

}  // namespace chatsvr
