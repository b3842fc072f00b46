/*
 * Builds the message list that generate sends to the model: the earlier exchanges on the turn's
 * parent chain, then the new question. buildMessages walks the chain, usableAnswer filters it, and
 * userContent and assistantContent convert the two sides of a turn. A past turn goes in as a pair
 * or not at all, so no question stands there without its reply.
 */
#include "core/chatsvr/engine/messages.h"

#include "core/apierr/apierr.h"
#include "core/base/strings.h"
#include "core/chatsvr/engine/generations.h"
#include "core/chatsvr/store/store.h"
#include "core/chatsvr/engine/turn_tree.h"

namespace chatsvr {
namespace {

std::string Str(const nlohmann::json& b, const char* key) {
  auto it = b.find(key);
  return it != b.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// Blankness is judged on the joined text blocks, so an answer holding only thinking or tool blocks
// does not count. One the user stopped is stored as "done" and stays usable if it has text.
bool usableAnswer(const std::optional<model::Answer>& a) {
  if (!a || a->Status != "done" || a->StopReason == "refusal") return false;
  std::string text;
  for (const auto& b : a->Blocks) {
    if (b.is_object() && Str(b, "type") == "text") text += Str(b, "text");
  }
  return !base::IsBlank(text);
}

// Text collects in buf until a read_link block flushes it, which keeps the order: texts "a" and
// "b", a read_link block, then "c" become "a\n\nb", that block, "c". Other blocks are dropped
// without splitting the text.
std::optional<nlohmann::json> assistantContent(const model::Answer& a) {
  nlohmann::json out = nlohmann::json::array();
  std::string buf;
  for (const auto& b : a.Blocks) {
    if (!b.is_object()) continue;
    const std::string type = Str(b, "type");
    if (type == "text") {
      std::string t = Str(b, "text");
      if (base::IsBlank(t)) continue;
      if (!buf.empty()) buf += "\n\n";
      buf += t;
    } else if ((type == "server_tool_use" || type == "web_fetch_tool_result") &&
               Str(b, "kind") == "read_link") {
      if (!buf.empty()) {
        out.push_back({{"type", "text"}, {"text", buf}});
        buf.clear();
      }
      out.push_back(b);
    }
  }
  if (!buf.empty()) out.push_back({{"type", "text"}, {"text", buf}});
  if (out.empty()) return std::nullopt;
  return out;
}

base::Result<std::optional<Generations::UserContent>> Generations::userContent(const base::Context& ctx,
                                                               vantrel::Client& client,
                                                               const model::Q& q) {
  nlohmann::json files = nlohmann::json::array();
  for (const model::Attachment& att : q.Attachments) {
    auto id = d_.attachments.EnsureFileID(
        ctx, client, att,
        d_.fetchMissing);
    if (!id) return base::Fail(id.error());
    // An empty id is no error: the attachment is left out, and if none remains the question falls
    // back to plain text.
    if (id->empty()) continue;
    files.push_back({{"type", att.IsImage ? "image" : "document"},
                     {"source", {{"type", "file"}, {"file_id", *id}}}});
  }
  if (files.empty()) {
    if (base::IsBlank(q.Text)) return std::optional<UserContent>();
    return std::optional<UserContent>(UserContent{q.Text, false});
  }
  if (!q.Text.empty()) files.push_back({{"type", "text"}, {"text", q.Text}});
  return std::optional<UserContent>(UserContent{std::move(files), true});
}

base::Result<Generations::BuiltMessages> Generations::buildMessages(const base::Context& ctx,
                                                    vantrel::Client& client,
                                                    const model::Session& session,
                                                    const model::Turn& turn,
                                                    const std::string& latestReminder) {
  auto turns = d_.store.Turns(session.ID);
  if (!turns) return base::Fail(turns.error());
  BuiltMessages out;
  std::string lastReminder;
  for (const model::Turn& t : chain(*turns, turn.ParentTurnID)) {
    if (!usableAnswer(t.Answer)) continue;
    // A file error in an old turn fails the whole build, so the new question is not sent with part
    // of its history.
    auto user = userContent(ctx, client, t.Q);
    if (!user) return base::Fail(user.error());
    if (!*user) continue;
    auto assistant = assistantContent(*t.Answer);
    if (!assistant) continue;
    // Compared only after the skips above, so a dropped turn cannot count as having sent its
    // reminder. With reminders A, A, B on kept turns, A goes before the first and B before the
    // third; a new question with B adds none.
    if (!t.Answer->LatestReminder.empty() && t.Answer->LatestReminder != lastReminder) {
      out.messages.push_back({{"role", "latest_reminder"}, {"content", t.Answer->LatestReminder}});
      lastReminder = t.Answer->LatestReminder;
    }
    out.messages.push_back({{"role", "user"}, {"content", (*user)->content}});
    out.messages.push_back({{"role", "assistant"}, {"content", std::move(*assistant)}});
    out.usesFiles = out.usesFiles || (*user)->usesFiles;
  }
  auto question = userContent(ctx, client, turn.Q);
  if (!question) return base::Fail(question.error());
  // History skips a turn with nothing to send, but here it must be an error, as there would be
  // nothing to answer.
  if (!*question) return base::Fail(apierr::New(400, "EMPTY", "question is empty"));
  if (!latestReminder.empty() && latestReminder != lastReminder) {
    out.messages.push_back({{"role", "latest_reminder"}, {"content", latestReminder}});
  }
  out.messages.push_back({{"role", "user"}, {"content", (*question)->content}});
  out.usesFiles = out.usesFiles || (*question)->usesFiles;
  return out;
}

}  // namespace chatsvr
