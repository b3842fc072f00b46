// The event-stream builders and reply factories of the fake LLM service.
#include "testsupport/fake_llm.h"

namespace testsupport {

using json = nlohmann::json;

// Event and Raw both add their step here, which uses up the pending delay and gate. They therefore
// apply to one step, not to a whole block: Delay(50) before TextBlock holds back the
// content_block_start, and the deltas follow without a wait of their own.
SSEScript& SSEScript::Add(std::string text, bool is_stop) {
  SSEStep s;
  s.text = std::move(text);
  s.delay_ms = next_delay_;
  s.gate = std::move(next_gate_);
  s.is_stop = is_stop;
  next_delay_ = 0;
  // A moved-from string has an unspecified value, so it is cleared explicitly; otherwise the next
  // step could inherit a gate.
  next_gate_.clear();
  steps_.push_back(std::move(s));
  return *this;
}

SSEScript& SSEScript::Event(const json& data) {
  // The checks come before the lookup because operator[] on a const json must not be given a
  // missing key. Without a string "type" the event line is left out and the data line is still
  // written.
  std::string type = data.is_object() && data.contains("type") && data["type"].is_string()
                         ? data["type"].get<std::string>()
                         : "";
  std::string text = type.empty() ? "" : "event: " + type + "\n";
  // dump() without an indent gives a single line, with newlines inside strings escaped, so one
  // data line holds the whole event.
  text += "data: " + data.dump() + "\n\n";
  return Add(std::move(text), type == "message_stop");
}

// The step is not marked as a stop even if its text contains "message_stop", so kCut and kBreak do
// not end the stream at it.
SSEScript& SSEScript::Raw(std::string text) { return Add(std::move(text)); }

SSEScript& SSEScript::Delay(int ms) {
  // Replaces a pending delay instead of adding to it; with no step after it, it has no effect.
  next_delay_ = ms;
  return *this;
}

SSEScript& SSEScript::Gate(std::string name) {
  next_gate_ = std::move(name);
  return *this;
}

SSEScript& SSEScript::MessageStart(json usage) {
  return Event({{"type", "message_start"},
                {"message",
                 {{"id", "msg_fake"},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"model", "fake-model"},
                  {"content", json::array()},
                  {"stop_reason", nullptr},
                  {"usage", std::move(usage)}}}});
}

// The index is not checked against earlier blocks, so a test can also script streams that are out
// of order.
SSEScript& SSEScript::BlockStart(int index, json block) {
  return Event({{"type", "content_block_start"}, {"index", index}, {"content_block", std::move(block)}});
}

SSEScript& SSEScript::TextDelta(int index, std::string text) {
  return Event({{"type", "content_block_delta"},
                {"index", index},
                {"delta", {{"type", "text_delta"}, {"text", std::move(text)}}}});
}

SSEScript& SSEScript::ThinkingDelta(int index, std::string thinking) {
  return Event({{"type", "content_block_delta"},
                {"index", index},
                {"delta", {{"type", "thinking_delta"}, {"thinking", std::move(thinking)}}}});
}

SSEScript& SSEScript::SignatureDelta(int index, std::string signature) {
  return Event({{"type", "content_block_delta"},
                {"index", index},
                {"delta", {{"type", "signature_delta"}, {"signature", std::move(signature)}}}});
}

SSEScript& SSEScript::CitationDelta(int index, json citation) {
  return Event({{"type", "content_block_delta"},
                {"index", index},
                {"delta", {{"type", "citations_delta"}, {"citation", std::move(citation)}}}});
}

SSEScript& SSEScript::BlockStop(int index) {
  return Event({{"type", "content_block_stop"}, {"index", index}});
}

SSEScript& SSEScript::MessageDelta(std::string stop_reason, json usage, std::string title) {
  json delta = {{"stop_reason", std::move(stop_reason)}, {"stop_sequence", nullptr}};
  if (!title.empty()) delta["title"] = std::move(title);
  json ev = {{"type", "message_delta"}, {"delta", std::move(delta)}};
  // Pass nullptr as usage to leave the field out altogether.
  if (!usage.is_null()) ev["usage"] = std::move(usage);
  return Event(ev);
}

SSEScript& SSEScript::MessageStop() { return Event({{"type", "message_stop"}}); }

SSEScript& SSEScript::Ping() { return Event({{"type", "ping"}}); }

SSEScript& SSEScript::ErrorEvent(std::string type, std::string message) {
  return Event({{"type", "error"}, {"error", {{"type", std::move(type)}, {"message", std::move(message)}}}});
}

// Two pieces and one citation make 5 steps: start, three deltas, stop. With no pieces and no
// citations only start and stop remain.
SSEScript& SSEScript::TextBlock(int index, const std::vector<std::string>& pieces,
                                const std::vector<json>& citations) {
  BlockStart(index, {{"type", "text"}, {"text", ""}});
  for (const auto& p : pieces) TextDelta(index, p);
  for (const auto& c : citations) CitationDelta(index, c);
  return BlockStop(index);
}

SSEScript& SSEScript::ThinkingBlock(int index, const std::vector<std::string>& pieces,
                                    std::string signature) {
  BlockStart(index, {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}});
  for (const auto& p : pieces) ThinkingDelta(index, p);
  SignatureDelta(index, std::move(signature));
  return BlockStop(index);
}

SSEScript& SSEScript::WebSearchBlocks(int index, std::string query, json results) {
  // Links the result block to the tool use: index 1 gives "srvtoolu_fake_1" in both. The call
  // takes up two indexes, so the next block should start at index + 2.
  const std::string id = "srvtoolu_fake_" + std::to_string(index);
  BlockStart(index, {{"type", "server_tool_use"},
                     {"id", id},
                     {"name", "web_search"},
                     {"input", json::object()}});
  // The input is empty in the block start and arrives here as a string of JSON, whole in one
  // delta, e.g. {"query":"x"}.
  Event({{"type", "content_block_delta"},
         {"index", index},
         {"delta", {{"type", "input_json_delta"}, {"partial_json", json{{"query", query}}.dump()}}}});
  BlockStop(index);
  BlockStart(index + 1,
             {{"type", "web_search_tool_result"}, {"tool_use_id", id}, {"content", std::move(results)}});
  return BlockStop(index + 1);
}

// Makes 5 steps plus one for each piece. The usage is spelled out only because title comes after
// it in MessageDelta.
SSEScript TextAnswer(const std::vector<std::string>& pieces, std::string stop_reason, std::string title) {
  SSEScript s;
  s.MessageStart().TextBlock(0, pieces).MessageDelta(std::move(stop_reason), {{"output_tokens", 20}},
                                                     std::move(title));
  s.MessageStop();
  return s;
}

// ---- FakeReply ----

FakeReply FakeReply::Stream(const SSEScript& script, End end) {
  FakeReply r;
  r.stream = true;
  r.content_type = "text/event-stream; charset=utf-8";
  // A copy, so later changes to the script do not reach the reply. A Delay or Gate with no step
  // after it is lost here.
  r.steps = script.steps();
  r.end = end;
  return r;
}

// stream stays false, so Serve writes the body in one go and ignores steps and end.
FakeReply FakeReply::Plain(int status, std::string content_type, std::string body) {
  FakeReply r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}

FakeReply FakeReply::JSON(int status, const json& body) {
  return Plain(status, "application/json", body.dump());
}

FakeReply FakeReply::Error(int status, std::string message) {
  return JSON(status, {{"type", "error"}, {"error", {{"type", "api_error"}, {"message", std::move(message)}}}});
}

json FakeRequest::JSON() const {
  // With exceptions turned off, a parse error gives a discarded value, which becomes null below.
  // An empty body and the literal body "null" thus look the same to the caller.
  json j = json::parse(body, nullptr, false);
  return j.is_discarded() ? json() : j;
}

// With duplicate names the first part wins. The pointer leads into parts, so keep the upload in a
// variable: one found in the temporary from Uploads() dangles after that statement.
const FakeUpload::Part* FakeUpload::Find(std::string_view name) const {
  for (const auto& p : parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace testsupport
