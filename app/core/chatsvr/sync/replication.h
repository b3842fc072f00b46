// Helpers shared by the replication files of App (sync/replication_*.cc,
// full_pass.cc, claim.cc, titles.cc, remote_events.cc). Internal to chatsvr.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/chatsvr/sync/sessionsvr/sync.h"
#include "core/model/records.h"

namespace chatsvr::replication {

inline constexpr std::chrono::seconds kTurnPushLimit{60};
inline constexpr std::chrono::seconds kListLimit{60};
inline constexpr std::chrono::seconds kSmallPushLimit{15};  // a title, a single delete

// The context of one call of a replication step: it ends with parent, with
// the client's Close (an old client stops at once after re-pairing or
// disconnecting) and after limit.
class Call {
 public:
  Call(const base::Context& parent, const sessionsvr::Sync& client, base::Clock::duration limit)
      : c_(base::WithTimeout(parent, limit)),
        link_(client.lifetime().OnDone([cancel = c_.cancel] { cancel(); })) {}
  // No limit of its own: attachment transfers, each limited by its size.
  Call(const base::Context& parent, const sessionsvr::Sync& client)
      : c_(base::WithCancel(parent)),
        link_(client.lifetime().OnDone([cancel = c_.cancel] { cancel(); })) {}
  ~Call() {
    link_.Reset();
    c_.cancel();
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  const base::Context& ctx() const { return c_.ctx; }

 private:
  base::ContextWithCancel c_;
  base::CancelRegistration link_;
};

// The service's error code of err ("" when it is not a service refusal).
std::string Code(const base::Error& err);
// True for failures that concern the whole service or the whole session
// (transport, deadline, cancellation, credentials, limits, server faults,
// another owner, an unknown session): work on the session stops. Other
// refusals concern one turn.
bool StopsSession(const base::Error& err);
// True when the service refused because it deleted the session (its id
// cannot be made again).
bool DeletedOnService(const base::Error& err);
// True for failures of the whole service: a pass stops pulling.
bool StopsPass(const base::Error& err);

base::Result<void> AppendTurn(const base::Context& ctx, sessionsvr::Sync& c,
                              const std::string& sessionID, const model::Turn& turn);
base::Result<void> PutAnswer(const base::Context& ctx, sessionsvr::Sync& c,
                             const std::string& sessionID, const std::string& turnID,
                             const model::Answer& answer);
// sessions.get as the raw data {session, turns}.
base::Result<nlohmann::json> GetSessionData(const base::Context& ctx, sessionsvr::Sync& c,
                                            const std::string& sessionID);

}  // namespace chatsvr::replication
