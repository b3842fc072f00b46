/*
 * Binds the sync paths of the local API to the Replicator methods that answer them, each wrapped
 * by the guard passed in.
 */
#include "core/chatsvr/sync/sync_routes.h"

#include "core/chatsvr/sync/replicator.h"

namespace chatsvr {

void RegisterSyncRoutes(httpx::Router& rt, const Guard& guarded, Replicator& replicator) {
  using Handler = void (Replicator::*)(httpx::Request&, httpx::ResponseWriter&);
  auto route = [&](const char* method, const char* path, Handler h) {
    // The registered handler is called after this function has returned, so h is copied;
    // replicator is held by reference and must live as long as the router can call it.
    rt.Handle(method, path, guarded([&replicator, h](httpx::Request& r, httpx::ResponseWriter& w) {
                (replicator.*h)(r, w);
              }));
  };
  route("POST", "/api/sessions/{id}/claim", &Replicator::handleClaim);
  route("POST", "/api/sessions/{id}/sync", &Replicator::handleSyncPending);
  route("POST", "/api/server/login", &Replicator::handleServerLogin);
  route("POST", "/api/server/officialLogin", &Replicator::handleOfficialLogin);
  route("POST", "/api/server/disconnect", &Replicator::handleDisconnect);
  route("GET", "/api/server/devices", &Replicator::handleDevices);
  route("DELETE", "/api/server/devices/{id}", &Replicator::handleRevokeDevice);
  route("GET", "/api/server/account", &Replicator::handleAccount);
}

}  // namespace chatsvr
