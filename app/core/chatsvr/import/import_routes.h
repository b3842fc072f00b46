// The import routes of the local API:
//   POST /api/sessions/import          an import document (pushed when paired)
//   POST /api/sessions/import/known    which source ids are present already
//   POST /api/official/share/import    a share link of the official chat site
#pragma once

#include "core/chatsvr/state/route_guard.h"
#include "core/httpx/router.h"

namespace chatsvr {

class Importer;

void RegisterImportRoutes(httpx::Router& rt, const Guard& guarded, Importer& importer);

}  // namespace chatsvr
