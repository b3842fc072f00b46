// The sync health value: why syncing currently fails ("" when it does not),
// kept in memory under blockMu_, in the key-value table, and announced with
// "sessions_changed" once per change.
#include <algorithm>

#include "core/apierr/apierr.h"
#include "core/chatsvr/core/app.h"
#include "core/chatsvr/sync/sessionsvr/sync.h"

namespace chatsvr {

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool OneOf(const std::string& code, std::initializer_list<const char*> list) {
  return std::any_of(list.begin(), list.end(), [&](const char* c) { return code == c; });
}

}  // namespace

std::string App::syncBlocked() const {
  std::shared_lock lk(blockMu_);
  return blocked_;
}

std::string App::syncBlockedDetail() const {
  std::shared_lock lk(blockMu_);
  return blockedDetail_;
}

void App::setSyncBlockedDetail(const std::string& reason, const std::string& detail) {
  {
    std::unique_lock lk(blockMu_);
    if (blocked_ == reason && blockedDetail_ == detail) return;
    blocked_ = reason;
    blockedDetail_ = detail;
  }
  (void)store_->SetKV("sync_blocked", reason);
  (void)store_->SetKV("sync_blocked_detail", detail);
  emit({{"type", "sessions_changed"}});
}

void App::noteSyncError(const base::Error& err) {
  if (err.Is(base::ErrorKind::kCanceled)) return;
  if (auto re = sessionsvr::RemoteError::From(err)) {
    const std::string& code = re->Code;
    // Refusals about one session or turn, settled by the next pass (a
    // session deleted on the service is dropped or kept as local there).
    if (OneOf(code, {"NotOwner", "OpenTurn", "ParentOpen", "TurnExists", "AnswerExists", "SessionNotFound",
                     "SessionDeleted"})) {
      return;
    }
    std::string reason;
    if (OneOf(code, {"Unknown", "HttpError"})) {
      reason = "server";
    } else if (OneOf(code, {"DeviceLimit", "RateLimited", "StorageLimit", "SyncDisabled",
                            "MembershipExpired"})) {
      reason = "limit";
    } else if (OneOf(code, {"TokenExpired", "Unauthorized", "InvalidPassword"})) {
      reason = "auth";
    } else {
      const std::string lower = Lower(code);
      reason = "sync";
      for (const char* part : {"limit", "quota", "credit", "concurr", "busy", "capacity"}) {
        if (lower.find(part) != std::string::npos) reason = "limit";
      }
    }
    // The message was cleaned when the answer was read (size, tokens).
    setSyncBlockedDetail(reason, re->Message.empty() ? code : code + ": " + re->Message);
    return;
  }
  if (err.Is(base::ErrorKind::kNetwork) || err.Is(base::ErrorKind::kDeadlineExceeded)) {
    setSyncBlockedDetail("network", sessionsvr::CleanText(err.Text(), {}));
  }
}

base::Error App::remoteAPIError(const base::Error& err) {
  if (auto re = sessionsvr::RemoteError::From(err); re && !re->Code.empty()) {
    return apierr::New(400, re->Code, re->Message.empty() ? re->Code : re->Message);
  }
  return apierr::New(400, "REMOTE_ERROR", sessionsvr::CleanText(err.Text(), {}));
}

}  // namespace chatsvr
