// The sync routes of the local API: taking a session over, its pending
// push, pairing (log-in with a self-hosted or the official service,
// disconnect) and the account views (devices, revoking one, the account).
#pragma once

#include "core/chatsvr/state/route_guard.h"
#include "core/httpx/router.h"

namespace chatsvr {

class Replicator;

void RegisterSyncRoutes(httpx::Router& rt, const Guard& guarded, Replicator& replicator);

}  // namespace chatsvr
