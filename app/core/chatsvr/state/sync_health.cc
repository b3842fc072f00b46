/*
 * Turns failed service calls into a short reason plus a detail text, and keeps the pair across
 * restarts. Note classifies an error and hands the result to Set, which drops repeats, then stores
 * and broadcasts outside the lock. The constructor loads the stored pair without announcing it.
 */
#include "core/chatsvr/state/sync_health.h"

#include <algorithm>

#include "core/chatsvr/hub/hub.h"
#include "core/chatsvr/store/store.h"
#include "core/chatsvr/sync/sessionsvr/sync.h"

namespace chatsvr {

namespace {

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values, hence the unsigned char parameter.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool OneOf(const std::string& code, std::initializer_list<const char*> list) {
  return std::any_of(list.begin(), list.end(), [&](const char* c) { return code == c; });
}

}  // namespace

SyncHealth::SyncHealth(store::Store& store, hub::Hub& hub) : store_(store), hub_(hub) {
  reason_ = store_.KV("sync_blocked").value_or("");
  detail_ = store_.KV("sync_blocked_detail").value_or("");
}

std::string SyncHealth::Reason() const {
  std::lock_guard lk(mu_);
  return reason_;
}

std::string SyncHealth::Detail() const {
  std::lock_guard lk(mu_);
  return detail_;
}

std::pair<std::string, std::string> SyncHealth::Get() const {
  std::lock_guard lk(mu_);
  return {reason_, detail_};
}

void SyncHealth::Set(const std::string& reason, const std::string& detail) {
  {
    std::lock_guard lk(mu_);
    // Repeats end here, so a failure that recurs on each retry causes neither store writes nor
    // broadcasts.
    if (reason_ == reason && detail_ == detail) return;
    reason_ = reason;
    detail_ = detail;
  }
  (void)store_.SetKV("sync_blocked", reason);
  (void)store_.SetKV("sync_blocked_detail", detail);
  hub_.Broadcast({{"type", "sessions_changed"}});
}

void SyncHealth::Note(const base::Error& err) {
  // Returning leaves the current value as it was; it does not clear it.
  if (err.Is(base::ErrorKind::kCanceled)) return;
  // Service answers are classified by their code and return from this branch, so the transport
  // checks at the end see only errors that carry no such answer.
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
      // Codes not listed above are matched by fragment, ignoring case: "DailyQUOTA" becomes
      // "dailyquota", contains "quota" and yields "limit", while "Frozen" matches nothing and
      // stays "sync".
      const std::string lower = Lower(code);
      reason = "sync";
      for (const char* part : {"limit", "quota", "credit", "concurr", "busy", "capacity"}) {
        if (lower.find(part) != std::string::npos) reason = "limit";
      }
    }
    // The message was cleaned when the answer was read (size, tokens).
    Set(reason, re->Message.empty() ? code : code + ": " + re->Message);
    return;
  }
  // Other local errors, such as a full disk, say nothing about the service and leave the value
  // alone.
  if (err.Is(base::ErrorKind::kNetwork) || err.Is(base::ErrorKind::kDeadlineExceeded)) {
    Set("network", sessionsvr::CleanText(err.Text(), {}));
  }
}

}  // namespace chatsvr
