// Answer generation: one background task per new turn. It builds the request
// from the visible chain, streams the answer, assembles its blocks, forwards
// every piece to the event feed, keeps partial snapshots, and stores the
// answer (or, when the session was taken away, the output as local output).
#include "core/apierr/apierr.h"
#include "core/base/log.h"
#include "core/chatsvr/core/app.h"
#include "core/chatsvr/engine/messages.h"
#include "core/chatsvr/engine/turn_tree.h"
#include "core/model/id.h"
#include "core/vantrel/client.h"

namespace chatsvr {
namespace {

constexpr auto kDeltaSnapshotEvery = std::chrono::milliseconds(150);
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

std::string StringOr(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

void App::failTurn(const model::Session& session, const model::Turn& turn,
                   const base::Error& err) {
  failTurn(session, turn, err, [] {});
}

void App::failTurn(const model::Session& session, const model::Turn& turn, const base::Error& err,
                   const std::function<void()>& release) {
  clearPartial(turn.ID);
  model::Answer a;
  a.Status = "aborted";
  a.CreatedAt = model::NowMS();
  model::Session s = store_->Session(session.ID).value_or(session);
  const std::string state = s.SyncState == "synced" ? "pending" : "local";
  (void)store_->PutAnswer(turn.ID, state, a);
  (void)store_->TouchSession(session.ID);
  release();
  emit({{"type", "error"}, {"sessionId", session.ID}, {"turnId", turn.ID}, {"message", err.Text()}});
  emit({{"type", "turn_finished"},
        {"sessionId", session.ID},
        {"turnId", turn.ID},
        {"status", "aborted"}});
  // A pending answer is pushed to the sync service here once sync exists.
}

void App::generate(const base::Context& ctx, model::Session session, model::Turn turn,
                   std::shared_ptr<ActiveTurn> active, std::string latestReminder) {
  const chatsvr::Settings set = Settings();
  vantrel::Client client = vantrel::New(set.BaseURL.empty() ? DefaultBaseURL() : set.BaseURL,
                                        set.APIKey);
  const std::string& sid = session.ID;
  const std::string& tid = turn.ID;
  // The session is released for the next send once the outcome is stored,
  // before the browser hears of it, so a send right after "turn_finished" is
  // not refused as busy.
  auto release = [&] {
    std::lock_guard lk(mu_);
    if (auto it = active_.find(sid); it != active_.end() && it->second == active) {
      active_.erase(it);
    }
  };
  auto finish = [&] {
    release();
    active->cancel();
  };

  if (set.APIKey.empty()) {
    failTurn(session, turn, base::Error("尚未配置 API Key"), release);
    return finish();
  }
  auto built = buildMessages(ctx, client, session, turn, latestReminder);
  if (!built) {
    failTurn(session, turn, built.error(), release);
    return finish();
  }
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
  auto queue = client.Stream(ctx, req);
  if (!queue) {
    failTurn(session, turn, queue.error(), release);
    return finish();
  }

  std::vector<model::Block> blocks;
  std::optional<model::Usage> usage;
  std::string stopReason, title;
  std::optional<base::Error> streamErr;
  bool deltaSnapshotTaken = false;
  base::Clock::time_point lastDeltaSnapshot;
  auto snapshot = [&] { setPartial(tid, blocks, set.Model, set.Thinking, set.Search); };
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
  // The queue is read until the reader closes it (also after cancellation).
  while ((*queue)->Pop(&ev, base::Context::Background()) == base::PopStatus::kItem) {
    const int i = ev.Index < 0 ? 0 : ev.Index;
    if (ev.Type == "block_start") {
      extendForStart(blocks, i);
      blocks[i] = cloneMap(ev.Block);
      snapshot();
      auto e = base_event("block_start", i);
      e["block"] = blocks[i];
      emit(e);
    } else if (ev.Type == "text" || ev.Type == "thinking") {
      extendForDelta(blocks, i);
      const char* key = ev.Type == "text" ? "text" : "thinking";
      blocks[i][key] = StringOr(blocks[i], key) + ev.Text;
      deltaSnapshot();
      auto e = base_event("delta", i);
      e["kind"] = key;
      e["text"] = ev.Text;
      emit(e);
    } else if (ev.Type == "signature") {
      extendForDelta(blocks, i);
      blocks[i]["signature"] = ev.Signature;
      snapshot();
      auto e = base_event("signature", i);
      e["signature"] = ev.Signature;
      emit(e);
    } else if (ev.Type == "citation") {
      extendForDelta(blocks, i);
      auto& list = blocks[i]["citations"];
      if (!list.is_array()) list = nlohmann::json::array();
      list.push_back(ev.Citation);
      snapshot();
      auto e = base_event("citation", i);
      e["citation"] = ev.Citation;
      emit(e);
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

  clearPartial(tid);
  auto [stopped, preempted] = active->state();
  if (preempted) {
    (void)store_->PutLocalOutput(tid, sid, blocks, "preempted");
    release();
    emit({{"type", "turn_preempted"}, {"sessionId", sid}, {"turnId", tid}});
    return finish();
  }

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

  model::Session now = store_->Session(sid).value_or(session);
  const std::string state = now.SyncState == "synced" ? "pending" : "local";
  if (auto r = store_->PutAnswer(tid, state, a); !r) base::Log("save answer: " + r.error().Text());
  if (!title.empty()) {
    (void)store_->SetSessionTitleIfEmpty(sid, title);
    // The title reaches the sync service through the deferred title queue
    // once sync exists.
  }
  (void)store_->TouchSession(sid);
  release();
  if (streamErr) {
    emit({{"type", "error"}, {"sessionId", sid}, {"turnId", tid}, {"message", streamErr->Text()}});
  }
  emit({{"type", "turn_finished"},
        {"sessionId", sid},
        {"turnId", tid},
        {"status", a.Status},
        {"synced", false},
        {"answer", model::ToJSON(a)}});
  finish();
}

}  // namespace chatsvr
