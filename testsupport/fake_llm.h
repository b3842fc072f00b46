// FakeLLM: a stand-in for the LLM service, served over real HTTP on a
// loopback port by the project's own server.
//
// Tests script its answers per route and case and assert on the requests it
// recorded. Routes and what they answer when nothing is queued for them:
//
//   POST   /anthropic/v1/messages     the chooser's reply for the request when
//                                     one is set, else the default reply (a
//                                     short text answer)
//   POST   /anthropic/v1/files        {"id": "file_<n>"} (n counts from 1); the
//                                     multipart body is recorded as an upload
//   DELETE /anthropic/v1/files/{id}   {"id": id, "type": "file_deleted"}
//   GET    /models                    200 with a model list when Authorization
//                                     is "Bearer " + the key (SetAPIKey), else
//                                     401 with a JSON error
//   POST   /v1/tools/asr              {"text": <SetASRText>}
//   POST   /v1/tools/tts              raw PCM bytes in several flushed pieces
//   anything else                     404 with a JSON error
//
// A reply queued with Queue (for a method and path) is used once, in order,
// before the default. Every request is recorded, also those answered from
// the queue. Thread-safe; handlers run on the server's connection threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/httpx/http.h"

namespace httpx {
class Server;
}

namespace testsupport {

// One piece of a scripted event stream: written as it is and flushed.
struct SSEStep {
  std::string text;
  int delay_ms = 0;    // waited before this step
  std::string gate;    // when set, the step first waits for Release(gate)
  bool is_stop = false;  // this step carries "message_stop"
};

// Builds event streams in the service's format: every event is written as
// "event: <type>\ndata: <json>\n\n", one step each.
class SSEScript {
 public:
  using json = nlohmann::json;

  SSEScript& Event(const json& data);  // any event object with a "type"
  SSEScript& Raw(std::string text);    // bytes as they are (malformed frames, comments)
  SSEScript& Delay(int ms);            // the next step waits ms first
  SSEScript& Gate(std::string name);   // the next step waits for Release(name)

  SSEScript& MessageStart(json usage = {{"input_tokens", 12}, {"output_tokens", 1}});
  SSEScript& BlockStart(int index, json block);
  SSEScript& TextDelta(int index, std::string text);
  SSEScript& ThinkingDelta(int index, std::string thinking);
  SSEScript& SignatureDelta(int index, std::string signature);
  SSEScript& CitationDelta(int index, json citation);
  SSEScript& BlockStop(int index);
  // delta: stop_reason (and title when not empty); usage when not null.
  SSEScript& MessageDelta(std::string stop_reason, json usage = {{"output_tokens", 20}},
                          std::string title = "");
  SSEScript& MessageStop();
  SSEScript& Ping();
  SSEScript& ErrorEvent(std::string type, std::string message);

  // A text block: start, one delta per piece, a citation delta for each
  // citation after the text, stop.
  SSEScript& TextBlock(int index, const std::vector<std::string>& pieces,
                       const std::vector<json>& citations = {});
  // A thinking block with its deltas and a signature delta.
  SSEScript& ThinkingBlock(int index, const std::vector<std::string>& pieces,
                           std::string signature);
  // A web search: a "server_tool_use" block at index (its input streamed as
  // an input_json_delta) and a "web_search_tool_result" block at index + 1.
  SSEScript& WebSearchBlocks(int index, std::string query, json results);

  const std::vector<SSEStep>& steps() const { return steps_; }

 private:
  SSEScript& Add(std::string text, bool is_stop = false);
  std::vector<SSEStep> steps_;
  int next_delay_ = 0;
  std::string next_gate_;
};

// A whole answer: message_start, a text block with the pieces, a
// message_delta with the stop reason (and title), message_stop.
SSEScript TextAnswer(const std::vector<std::string>& pieces, std::string stop_reason = "end_turn",
                     std::string title = "");

// One scripted answer.
struct FakeReply {
  enum class End {
    kComplete,  // all steps, then the body ends normally
    kCut,       // steps before the first message_stop, then the body ends normally
    kBreak,     // the same, then the connection breaks (declared length not reached)
    kHang,      // all steps, then the stream stays open and idle until the client leaves
  };

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // extra response fields
  int delay_ms = 0;  // waited before anything is sent (ends early if the client leaves)
  // Plain answer:
  std::string content_type = "application/json";
  std::string body;
  // Event stream (content type text/event-stream), when stream is true:
  bool stream = false;
  std::vector<SSEStep> steps;
  End end = End::kComplete;

  static FakeReply Stream(const SSEScript& script, End end = End::kComplete);
  static FakeReply Plain(int status, std::string content_type, std::string body);
  static FakeReply JSON(int status, const nlohmann::json& body);
  // {"type": "error", "error": {"type": "api_error", "message": message}}
  static FakeReply Error(int status, std::string message);
  FakeReply& After(int ms) {
    delay_ms = ms;
    return *this;
  }
};

struct FakeRequest {
  std::string method;
  std::string path;   // as sent (percent-encoded)
  std::string query;  // raw, without "?"
  httpx::Headers headers;
  std::string body;
  // The body as JSON; null when it is not JSON.
  nlohmann::json JSON() const;
};

// A multipart body received by the files route, parts in order.
struct FakeUpload {
  struct Part {
    std::string name;
    bool has_filename = false;
    std::string filename;
    std::string content_type;
    std::string data;
  };
  std::vector<Part> parts;
  std::string error;  // the body could not be parsed as multipart
  // The part of that name, or nullptr.
  const Part* Find(std::string_view name) const;
};

class FakeLLM {
 public:
  FakeLLM();
  ~FakeLLM();  // Stop()
  FakeLLM(const FakeLLM&) = delete;
  FakeLLM& operator=(const FakeLLM&) = delete;

  // Serves on 127.0.0.1 at the port (0: one of the system's choosing);
  // returns the base URL "http://127.0.0.1:<port>". Aborts the test binary
  // when it cannot.
  std::string Start(int port = 0);
  // Ends open streams (hanging ones included) and stops serving. Idempotent.
  void Stop();
  const std::string& base_url() const { return base_url_; }
  int port() const { return port_; }

  // Scripts the next answer to method + path (used once, in order).
  void Queue(std::string method, std::string path, FakeReply reply);
  void QueueMessages(FakeReply reply) { Queue("POST", "/anthropic/v1/messages", std::move(reply)); }
  void QueueFiles(FakeReply reply) { Queue("POST", "/anthropic/v1/files", std::move(reply)); }
  void QueueModels(FakeReply reply) { Queue("GET", "/models", std::move(reply)); }
  // The answer to messages requests when nothing is queued.
  void SetDefaultMessages(FakeReply reply);
  // Picks the answer to each messages request that nothing queued answers,
  // from the request itself (replaces the default reply). Called on the
  // connection threads, without the fake's lock.
  using Chooser = std::function<FakeReply(const FakeRequest&)>;
  void SetMessagesChooser(Chooser choose);
  void SetAPIKey(std::string key);  // initially "test-key"
  void SetASRText(std::string text);
  void SetTTSAudio(std::string pcm, int pieces);
  // Lets streams waiting at the gate go on (now and later).
  void Release(const std::string& gate);

  std::vector<FakeRequest> Requests() const;
  std::vector<FakeRequest> Requests(std::string_view method, std::string_view path) const;
  std::vector<FakeUpload> Uploads() const;
  // Waits until n requests to method + path have arrived.
  bool WaitForRequests(std::string_view method, std::string_view path, size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Requests being answered right now.
  int active() const;
  // Waits until no request is being answered (e.g. after a client left).
  bool WaitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  void Handle(httpx::Request& req, httpx::ResponseWriter& w);
  void Serve(const FakeReply& reply, httpx::Request& req, httpx::ResponseWriter& w);
  void ServeModels(httpx::Request& req, httpx::ResponseWriter& w);
  void ServeTTS(httpx::Request& req, httpx::ResponseWriter& w);
  FakeUpload ParseUpload(const FakeRequest& r) const;
  // Waits ms or until ctx ends; false when ctx ended.
  bool Sleep(const base::Context& ctx, int ms);
  bool WaitGate(const base::Context& ctx, const std::string& gate);

  std::unique_ptr<httpx::Server> server_;
  std::string base_url_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::deque<FakeReply>> queued_;  // "METHOD path"
  std::unique_ptr<FakeReply> default_messages_;
  Chooser chooser_;
  std::string api_key_ = "test-key";
  std::string asr_text_ = "recognised speech";
  std::string tts_audio_;
  int tts_pieces_ = 4;
  std::set<std::string> released_;
  std::vector<FakeRequest> requests_;
  std::vector<FakeUpload> uploads_;
  int active_ = 0;
  int next_file_ = 1;
};

}  // namespace testsupport
