/*
 * Connects the two backup routes to Backups, each behind guarded. The handlers hold backups by
 * reference, so it must outlive them.
 */
#include "core/chatsvr/archive/backup_routes.h"

#include "core/apierr/apierr.h"
#include "core/chatsvr/archive/backups.h"
#include "core/httpx/json.h"

namespace chatsvr {

void RegisterBackupRoutes(httpx::Router& rt, const Guard& guarded, Backups& backups) {
  rt.Handle("GET", "/api/backups", guarded([&backups](httpx::Request&, httpx::ResponseWriter& w) {
              httpx::WriteJSON(w, 200, backups.Status());
            }));
  rt.Handle("POST", "/api/backups", guarded([&backups](httpx::Request&, httpx::ResponseWriter& w) {
              // Blocks until the backup ends; a POST arriving meanwhile gets the 409 error from
              // Run.
              auto res = backups.Run();
              if (!res) return apierr::Write(w, res.error());
              httpx::WriteJSON(w, 200, *res);
            }));
}

}  // namespace chatsvr
