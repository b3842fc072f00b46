// Generations: sending a question and answering it. Send places, stores and
// announces the question and starts one generation task for it; the task
// streams the answer from the LLM service, forwards every piece to the
// feeds, keeps partial snapshots and stores the answer (or, when the session
// was taken away, its output as local output). Stop ends a running one;
// RepairOpenTurns closes turns an earlier exit cut off.
//
// Threads: Send and Stop on HTTP handlers, one task of the application's
// group per generation, RepairOpenTurns at start-up. It has no state of its
// own: who is sending or generating lives in the TurnRegistry, snapshots in
// Partials. The order of a generation's end is fixed: the answer is stored,
// its push queued, the session released, then "error" and "turn_finished".
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/tasks.h"
#include "core/chatsvr/engine/attachments.h"
#include "core/model/records.h"

namespace store {
class Store;
}
namespace hub {
class Hub;
}
namespace vantrel {
struct Client;
}

namespace chatsvr {

class Outbox;
class Partials;
class Preferences;
class Sessions;
class SyncJournal;
class TurnRegistry;
struct ActiveTurn;

// The body of POST /api/sessions/{id}/turns.
struct SendRequest {
  std::string Text;
  std::vector<std::string> AttachmentIDs;
  std::string RetryOf;
  std::string EditOf;
  std::string LatestReminder;
};

class Generations {
 public:
  struct Deps {
    store::Store& store;
    hub::Hub& hub;
    TurnRegistry& registry;
    Partials& partials;
    Preferences& prefs;
    Attachments& attachments;
    Sessions& sessions;
    SyncJournal& journal;
    Outbox& outbox;
    base::TaskGroup& tasks;
    // The base context of background work (it ends at shut-down).
    std::function<base::Context()> baseCtx;
    // Brings attachment bytes this device lacks (from the sync service).
    Attachments::Fetch fetchMissing;
    std::string deviceID;
    // Test hook: runs inside Send after its checks, before the generation
    // is registered (the window an ownership change must not slip through).
    std::function<void(const std::string& sessionID)> sendWindow;
  };
  explicit Generations(Deps d) : d_(std::move(d)) {}

  // Places, stores and announces a new question and starts its generation.
  base::Result<model::Turn> Send(const std::string& sessionID, const SendRequest& req);
  // Stops the session's running generation of turnID.
  base::Result<void> Stop(const std::string& sessionID, const std::string& turnID);
  // Every turn without an answer in a session owned by this device gets an
  // "aborted" answer (start-up, before any browser is connected).
  void RepairOpenTurns();

 private:
  void generate(const base::Context& ctx, model::Session session, model::Turn turn,
                std::shared_ptr<ActiveTurn> active, std::string latestReminder);
  // Stores an "aborted" answer, calls release() and emits the end.
  void failTurn(const model::Session& session, const model::Turn& turn, const base::Error& err,
                const std::function<void()>& release);
  struct BuiltMessages {
    std::vector<nlohmann::json> messages;
    bool usesFiles = false;
  };
  // The request messages: the usable history of the chain up to the turn's
  // parent, reminders where they changed, then the new question.
  base::Result<BuiltMessages> buildMessages(const base::Context& ctx, vantrel::Client& client,
                                            const model::Session& session, const model::Turn& turn,
                                            const std::string& latestReminder);
  // A question as request content: file blocks then the text, or the plain
  // text; nullopt when there is nothing to send.
  struct UserContent {
    nlohmann::json content;
    bool usesFiles = false;
  };
  base::Result<std::optional<UserContent>> userContent(const base::Context& ctx,
                                                       vantrel::Client& client, const model::Q& q);

  Deps d_;
};

}  // namespace chatsvr
