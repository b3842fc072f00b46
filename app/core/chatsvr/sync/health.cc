// A sync service failure as a local API error.
#include "core/apierr/apierr.h"
#include "core/chatsvr/core/app.h"
#include "core/chatsvr/sync/sessionsvr/sync.h"

namespace chatsvr {

base::Error App::remoteAPIError(const base::Error& err) {
  if (auto re = sessionsvr::RemoteError::From(err); re && !re->Code.empty()) {
    return apierr::New(400, re->Code, re->Message.empty() ? re->Code : re->Message);
  }
  return apierr::New(400, "REMOTE_ERROR", sessionsvr::CleanText(err.Text(), {}));
}

}  // namespace chatsvr
