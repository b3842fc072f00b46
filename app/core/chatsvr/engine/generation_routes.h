// The routes of sending: POST /api/sessions/{id}/turns (a question) and
// POST /api/sessions/{id}/turns/{tid}/stop.
#pragma once

#include "core/chatsvr/state/route_guard.h"
#include "core/httpx/router.h"

namespace chatsvr {

class Generations;

void RegisterGenerationRoutes(httpx::Router& rt, const Guard& guarded, Generations& generations);

}  // namespace chatsvr
