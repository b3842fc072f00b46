// Answer generation: one background task per new turn. It builds the request
// from the visible chain, streams the answer, assembles its blocks, forwards
// every piece to the event feed, keeps partial snapshots, and stores the
// answer (or, when the session was taken away, the output as local output).
#include "core/apierr/apierr.h"
#include "core/base/log.h"
#include "core/chatsvr/engine/generations.h"
#include "core/chatsvr/hub/hub.h"
#include "core/chatsvr/state/outbox.h"
#include "core/chatsvr/state/partials.h"
#include "core/chatsvr/state/preferences.h"
#include "core/chatsvr/state/turn_registry.h"
#include "core/chatsvr/store/store.h"
#include "core/chatsvr/engine/messages.h"
#include "core/chatsvr/engine/turn_tree.h"
#include "core/chatsvr/hub/delta.h"
#include "core/model/id.h"
#include "core/vantrel/client.h"

namespace chatsvr {
namespace {

constexpr auto kDeltaSnapshotEvery = std::chrono::milliseconds(150);
// How far past the last block seen a block event may point. The service
// numbers blocks from 0 without gaps; anything further is a protocol error,
// and honouring it would allocate an entry for every index in between.
constexpr int kMaxIndexAhead = 1024;
// Added to the error of a save that failed twice.
constexpr const char* kStaysOpen = "; the turn stays open until the next start";
constexpr const char* kSystemPrompt = "该助手为Vantrel，由梵川公司创造。";

// Deep copy of a JSON object; anything else gives an empty object.
nlohmann::json cloneMap(const nlohmann::json& v) {
  if (!v.is_object()) return nlohmann::json::object();
  return v;  // json values copy deeply
}

// Makes sure entry i exists for a block start (empty entries, null).
void extendForStart(std::vector<model::Block>& blocks, int i) {
  while (static_cast<int>(blocks.size()) <= i) blocks.push_back(nullptr);
}

// Makes sure entry i exists for a delta: empty objects, and an empty entry at
// i becomes a text block.
void extendForDelta(std::vector<model::Block>& blocks, int i) {
  while (static_cast<int>(blocks.size()) <= i) blocks.push_back(nlohmann::json::object());
  if (blocks[i].is_null()) blocks[i] = {{"type", "text"}};
}

}  // namespace

void Generations::failTurn(const model::Session& session, const model::Turn& turn, const base::Error& err,
                   const std::function<void()>& release) {
  d_.partials.Clear(turn.ID);
  model::Answer a;
  a.Status = "aborted";
  a.CreatedAt = model::NowMS();
  std::string message = err.Text();
  auto state = d_.store.PutAnswerBySession(turn.ID, a);
  if (!state) {
    // Nothing was stored: the start-up repair closes the turn.
    base::Log("save answer: " + state.error().Text());
    message += "; save answer: " + state.error().Text() + kStaysOpen;
  }
  (void)d_.store.TouchSession(session.ID);
  // Queued before the browser hears of the end, so whoever waits for
  // "turn_finished" finds the push queued.
  if (state && *state == store::kAnswerPending) d_.outbox.AnswerStored(session.ID, turn.ID, a);
  release();
  d_.hub.Broadcast({{"type", "error"}, {"sessionId", session.ID}, {"turnId", turn.ID}, {"message", message}});
  d_.hub.Broadcast({{"type", "turn_finished"},
        {"sessionId", session.ID},
        {"turnId", turn.ID},
        {"status", "aborted"}});
}

void Generations::generate(const base::Context& ctx, model::Session session, model::Turn turn,
                   std::shared_ptr<ActiveTurn> active, std::string latestReminder) {
  const chatsvr::Settings set = d_.prefs.Get();
  vantrel::Client client = vantrel::New(set.BaseURL.empty() ? DefaultBaseURL() : set.BaseURL,
                                        set.APIKey);
  const std::string& sid = session.ID;
  const std::string& tid = turn.ID;
  // The session is released for the next send once the outcome is stored,
  // before the browser hears of it, so a send right after "turn_finished" is
  // not refused as busy.
  auto release = [&] { d_.registry.Release(sid, active); };
  auto finish = [&] {
    release();
    active->cancel();
  };
  // A generation whose session was deleted keeps nothing (its rows are
  // gone or going) and tells the browser only that it ended.
  auto endDeleted = [&] {
    d_.partials.Clear(tid);
    release();
    d_.hub.Broadcast({{"type", "turn_finished"}, {"sessionId", sid}, {"turnId", tid}, {"status", "aborted"}});
    finish();
  };
  // Taken away before the answer began: what there is (nothing) is kept as
  // local output, as for a take-over during the answer.
  auto endPreempted = [&](const std::vector<model::Block>& kept) {
    d_.partials.Clear(tid);
    (void)d_.store.PutLocalOutput(tid, sid, kept, "preempted");
    release();
    d_.hub.Broadcast({{"type", "turn_preempted"}, {"sessionId", sid}, {"turnId", tid}});
    finish();
  };
  auto fail = [&](const base::Error& err) {
    if (active->deleted()) return endDeleted();
    if (active->state().second) return endPreempted({});
    failTurn(session, turn, err, release);
    finish();
  };

  // Taken away before it began (see Send): nothing is asked.
  if (active->state().second && !active->deleted()) return endPreempted({});
  if (set.APIKey.empty()) return fail(base::Error("尚未配置 API Key"));
  auto built = buildMessages(ctx, client, session, turn, latestReminder);
  if (!built) return fail(built.error());
  vantrel::StreamRequest req;
  req.Model = set.Model;
  req.System = kSystemPrompt;
  req.Messages = std::move(built->messages);
  req.Thinking = set.Thinking;
  req.Search = set.Search;
  req.SafetyCheck = set.SafetyCheck;
  req.ReadURL = true;
  req.Title = true;
  req.Files = built->usesFiles;
  req.MaxTokens = 0;

  const auto start = base::Clock::now();
  // Read on this thread: each delta goes from the response body to the
  // feeds without waiting for another thread to wake.
  auto stream = client.Open(ctx, req);
  if (!stream) return fail(stream.error());

  std::vector<model::Block> blocks;
  std::optional<model::Usage> usage;
  std::string stopReason, title;
  std::optional<base::Error> streamErr;
  bool deltaSnapshotTaken = false;
  base::Clock::time_point lastDeltaSnapshot;
  auto snapshot = [&] { d_.partials.Set(tid, blocks, set.Model, set.Thinking, set.Search); };
  const hub::DeltaEncoder deltaEncoder(sid, tid);
  auto base_event = [&](const char* type, int index) {
    return nlohmann::json{{"type", type}, {"sessionId", sid}, {"turnId", tid}, {"index", index}};
  };
  auto deltaSnapshot = [&] {
    auto now = base::Clock::now();
    if (!deltaSnapshotTaken || now - lastDeltaSnapshot > kDeltaSnapshotEvery) {
      snapshot();
      deltaSnapshotTaken = true;
      lastDeltaSnapshot = now;
    }
  };

  vantrel::Event ev;
  bool broken = false;  // a protocol error ended the stream; the rest is drained
  // The stream is read to its end (also after cancellation).
  while ((*stream)->Next(&ev)) {
    if (broken) continue;
    const int i = ev.Index < 0 ? 0 : ev.Index;
    const bool blockEvent = ev.Type == "block_start" || ev.Type == "text" ||
                            ev.Type == "thinking" || ev.Type == "signature" ||
                            ev.Type == "citation";
    if (blockEvent && static_cast<int64_t>(i) >= static_cast<int64_t>(blocks.size()) + kMaxIndexAhead) {
      streamErr = base::Error("stream protocol error: block index " + std::to_string(i) +
                              " is more than " + std::to_string(kMaxIndexAhead) +
                              " past the last block");
      broken = true;
      active->cancel();  // ends the request, and so the stream
      continue;
    }
    if (ev.Type == "block_start") {
      extendForStart(blocks, i);
      blocks[i] = cloneMap(ev.Block);
      snapshot();
      auto e = base_event("block_start", i);
      e["block"] = blocks[i];
      d_.hub.Broadcast(e);
    } else if (ev.Type == "text" || ev.Type == "thinking") {
      extendForDelta(blocks, i);
      const char* key = ev.Type == "text" ? "text" : "thinking";
      // Appended in place: copying the text so far for every token made a
      // long answer quadratic.
      auto& member = blocks[i][key];
      if (member.is_string()) {
        member.get_ref<std::string&>() += ev.Text;
      } else {
        member = ev.Text;
      }
      deltaSnapshot();
      // The one event per token: encoded straight to its bytes.
      if (auto frame = deltaEncoder.Encode(i, key, std::move(ev.Text))) {
        d_.hub.BroadcastEncoded(std::move(frame));
      }
    } else if (ev.Type == "signature") {
      extendForDelta(blocks, i);
      blocks[i]["signature"] = ev.Signature;
      snapshot();
      auto e = base_event("signature", i);
      e["signature"] = ev.Signature;
      d_.hub.Broadcast(e);
    } else if (ev.Type == "citation") {
      extendForDelta(blocks, i);
      auto& list = blocks[i]["citations"];
      if (!list.is_array()) list = nlohmann::json::array();
      list.push_back(ev.Citation);
      snapshot();
      auto e = base_event("citation", i);
      e["citation"] = ev.Citation;
      d_.hub.Broadcast(e);
    } else if (ev.Type == "block_stop") {
      snapshot();
    } else if (ev.Type == "message_delta") {
      snapshot();
      if (ev.Usage) usage = ev.Usage;
      if (!ev.Title.empty()) title = ev.Title;
      if (!ev.StopReason.empty()) stopReason = ev.StopReason;
    } else if (ev.Type == "message_stop") {
      if (ev.Usage) usage = ev.Usage;
    } else if (ev.Type == "error") {
      streamErr = ev.Err;
    }
  }

  d_.partials.Clear(tid);
  auto [stopped, preempted] = active->state();
  if (active->deleted()) return endDeleted();
  if (preempted) return endPreempted(blocks);

  model::Answer a;
  if (stopped) {
    a.Status = "done";
    a.StopReason = "user_stopped";
  } else {
    a.Status = (streamErr || ctx.Done()) ? "aborted" : "done";
    a.StopReason = stopReason;
    if (a.StopReason.empty() && a.Status == "done") a.StopReason = "end_turn";
  }
  while (!blocks.empty() && blocks.back().is_null()) blocks.pop_back();
  // A block index the stream skipped is kept as an empty object.
  for (auto& b : blocks) {
    if (b.is_null()) b = nlohmann::json::object();
  }
  a.Blocks = std::move(blocks);
  a.Usage = usage;
  a.Model = set.Model;
  a.Thinking = set.Thinking;
  a.Search = set.Search;
  a.LatestReminder = latestReminder;
  a.Title = title;
  a.DurationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start).count();
  a.CreatedAt = model::NowMS();

  // The error event's text, "" when there is none.
  std::string errText = streamErr ? streamErr->Text() : "";
  bool stored = true;
  // The sync state ("pending" in a synced session, else "local") is decided
  // by the statement that writes the answer, so a turn push that marks the
  // session synced meanwhile cannot leave it "local" and unpushed.
  auto state = d_.store.PutAnswerBySession(tid, a);
  if (!state) {
    // The browser must not see an answer that is not stored. What was said
    // is stored once more as "aborted", so the branch stays usable.
    const std::string first = state.error().Text();
    base::Log("save answer: " + first);
    errText += (errText.empty() ? "save answer: " : "; save answer: ") + first;
    a.Status = "aborted";
    state = d_.store.PutAnswerBySession(tid, a);
    if (!state) {
      base::Log("save answer: " + state.error().Text());
      errText += kStaysOpen;
      stored = false;
    }
  }
  if (!title.empty()) {
    (void)d_.store.SetSessionTitleIfEmpty(sid, title);
    d_.outbox.TitleChanged(sid);
  }
  (void)d_.store.TouchSession(sid);
  if (stored && state && *state == store::kAnswerPending) d_.outbox.AnswerStored(sid, tid, a);
  release();
  if (!errText.empty()) {
    d_.hub.Broadcast({{"type", "error"}, {"sessionId", sid}, {"turnId", tid}, {"message", errText}});
  }
  if (stored) {
    d_.hub.Broadcast({{"type", "turn_finished"},
          {"sessionId", sid},
          {"turnId", tid},
          {"status", a.Status},
          {"synced", false},
          {"answer", model::ToJSON(a)}});
  } else {
    d_.hub.Broadcast({{"type", "turn_finished"}, {"sessionId", sid}, {"turnId", tid}, {"status", "aborted"}});
  }
  finish();
}

}  // namespace chatsvr
