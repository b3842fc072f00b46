// A sync service failure as a local API error.
#include "core/apierr/apierr.h"
#include "core/chatsvr/sync/replicator.h"
#include "core/chatsvr/engine/attachments.h"
#include "core/chatsvr/engine/sessions.h"
#include "core/chatsvr/hub/hub.h"
#include "core/chatsvr/state/preferences.h"
#include "core/chatsvr/state/sync_health.h"
#include "core/chatsvr/state/sync_journal.h"
#include "core/chatsvr/state/turn_registry.h"
#include "core/chatsvr/store/store.h"
#include "core/chatsvr/sync/download_queue.h"
#include "core/chatsvr/sync/sessionsvr/sync.h"

namespace chatsvr {

base::Error Replicator::remoteAPIError(const base::Error& err) {
  // A service error keeps its own code, which also stands in for an empty message: SessionNotFound
  // without text gives SessionNotFound twice.
  if (auto re = sessionsvr::RemoteError::From(err); re && !re->Code.empty()) {
    return apierr::New(400, re->Code, re->Message.empty() ? re->Code : re->Message);
  }
  // Errors without a service code, including a RemoteError whose Code is empty, share one code and
  // carry their text through CleanText.
  return apierr::New(400, "REMOTE_ERROR", sessionsvr::CleanText(err.Text(), {}));
}

}  // namespace chatsvr
