// The backup routes of the local API:
//   GET  /api/backups   where backups go, the newest one, the last failure
//   POST /api/backups   makes a backup now
#pragma once

#include "core/chatsvr/state/route_guard.h"
#include "core/httpx/router.h"

namespace chatsvr {

class Backups;

void RegisterBackupRoutes(httpx::Router& rt, const Guard& guarded, Backups& backups);

}  // namespace chatsvr
