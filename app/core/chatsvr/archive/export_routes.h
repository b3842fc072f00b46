// The export routes of the local API:
//   GET /api/sessions/{id}/export?format=json|markdown[&versions=all]
//   GET /api/export    the whole history as a ZIP archive, streamed
#pragma once

#include "core/chatsvr/state/route_guard.h"
#include "core/httpx/router.h"

namespace chatsvr {

class Exporter;

void RegisterExportRoutes(httpx::Router& rt, const Guard& guarded, Exporter& exporter);

}  // namespace chatsvr
