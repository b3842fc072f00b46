// vantrel: the client of the LLM service. It sends one streaming Messages
// request and turns the service's event stream into simple events (read on
// the caller's thread, or through a queue filled by a reader thread),
// uploads files for later reference by id, and checks API keys.
// It knows nothing of sessions or turns.
//
// A Client is cheap and made per use (New). Every call is bounded only by
// the context the caller passes; the HTTP client has no overall time-out.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/io.h"
#include "core/base/queue.h"
#include "core/httpx/client.h"
#include "core/model/records.h"

namespace vantrel {

// The service's public base URL (a build setting), used when none is given.
std::string_view DefaultBaseURL();

// What the caller asks for.
struct StreamRequest {
  std::string Model;
  std::string System;  // sent also when empty
  // The conversation, oldest first: {"role": "user" | "assistant" |
  // "latest_reminder", "content": ...} objects, sent as given.
  std::vector<nlohmann::json> Messages;
  bool Thinking = false;     // extended thinking
  bool Search = false;       // offer the web search tool (implies the read-URL tool)
  bool SafetyCheck = false;  // request the service's safety check
  bool ReadURL = false;      // offer the tool that reads a page named in the question
  bool Title = false;        // ask for a proposed session title
  bool Files = false;        // messages refer to uploaded files (adds the Files API header)
  int MaxTokens = 0;         // 0 or less: no limit sent
};

// One item of the event queue.
struct Event {
  // "block_start", "text", "thinking", "signature", "citation",
  // "block_stop", "message_delta", "message_stop" or "error".
  std::string Type;
  int Index = 0;            // block events
  nlohmann::json Block;     // "block_start": the announced block as received
  std::string Text;         // "text" and "thinking": the delta
  std::string Thinking;     // never filled (thinking deltas travel in Text)
  std::string Signature;    // "signature": the signature delta
  nlohmann::json Citation;  // "citation": one citation object
  std::string StopReason;   // "message_delta": "" when none
  // "message_delta" and "message_stop": the latest usage seen, if any.
  std::optional<model::Usage> Usage;
  std::string Title;                // "message_delta": proposed title, "" when none
  // "error": what went wrong: an APIError with Status 0 for an error event
  // of the service, or the kNetwork error "stream interrupted before
  // message_stop" when the body ended or broke early.
  std::optional<base::Error> Err;
};

using EventQueue = base::BoundedQueue<Event>;
inline constexpr size_t kEventQueueSize = 64;

class SSEReader;
class EventDecoder;

// The events of one streamed answer, read from the response body on the
// thread that asks for them: no reader thread and no queue stand between
// the service and that thread. Owns the body; used by one thread at a time.
class EventStream {
 public:
  EventStream(base::Context ctx, httpx::ClientResponse body);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Waits for the next event and returns true with it, or returns false
  // once the stream is over: after "message_stop" or "error"; after the
  // body ended or broke, which first gives the "error" event "stream
  // interrupted before message_stop" unless ctx has ended (cancelling ctx
  // is the way to end a stream early, and wakes a waiting Next). Events
  // already read when ctx ends still come first.
  bool Next(Event* out);

 private:
  base::Context ctx_;
  httpx::ClientResponse body_;
  std::unique_ptr<SSEReader> sse_;
  std::unique_ptr<EventDecoder> decoder_;
  bool over_ = false;
};

// An error answer of the service. As a base::Error (ToError) it has kind
// kRemote, Text() == Error(), value() == Status, and a cause whose message()
// is Message; From() recovers the APIError from such an error (also when
// wrapped).
struct APIError {
  int Status = 0;  // HTTP status, 0 for an error event inside the stream
  std::string Message;

  // "vantrel api: " + Message when Status <= 0, else
  // "vantrel api: <Status> <Message>".
  std::string Error() const;
  base::Error ToError() const;
  static std::optional<APIError> From(const base::Error& err);
};

// The message of an error body: m of {"error": {"message": m}} when not
// empty; else the first 300 bytes of the body trimmed of white space when
// that is not empty (fewer when byte 300 is inside a UTF-8 character, which
// is then left out whole); else fallback.
std::string ExtractMessage(std::string_view body, std::string_view fallback);

struct Client {
  std::string BaseURL;  // without a trailing "/"
  std::string APIKey;   // sent as given
  httpx::Client HTTP;   // no overall time-out

  // Sends the Messages request and returns at once with the event queue
  // (room for kEventQueueSize events), filled by a background reader that is
  // its only writer and closes it when the stream ends, fails, or ctx ends.
  // The consumer reads until the queue is closed; cancelling ctx is the way
  // to end a stream early (the queue then closes without an error event).
  // The reader owns the response body and the queue's writing side, so it
  // never outlives what it uses.
  // Errors: the transport error (kNetwork, kCanceled, ...); an APIError
  // (kRemote) for a non-2xx answer or a 2xx answer that is not an event
  // stream ("unexpected content type: ...").
  base::Result<std::shared_ptr<EventQueue>> Stream(const base::Context& ctx,
                                                   const StreamRequest& req) const;

  // Sends the Messages request like Stream and returns its events to be
  // read on the caller's thread (the generation reads them this way, one
  // thread hop fewer per delta). Same errors as Stream.
  base::Result<std::unique_ptr<EventStream>> Open(const base::Context& ctx,
                                                  const StreamRequest& req) const;

  // Uploads content (read to its end into memory first; a read error is
  // returned as it is) as a multipart form to the Files API and returns the
  // file id. media_type is accepted but not sent; purpose is left out when
  // empty. Errors: transport errors; an APIError for a non-2xx answer; a
  // decoding error; "files api returned empty id".
  base::Result<std::string> UploadFile(const base::Context& ctx, std::string_view file_name,
                                       std::string_view media_type, base::Reader& content,
                                       std::string_view purpose) const;

  // Lists the models with the key; success means the key was accepted.
  // Transport errors (kDeadlineExceeded for the caller's deadline) are
  // returned as they are; any non-2xx answer is an APIError.
  base::Result<void> VerifyKey(const base::Context& ctx) const;
};

// An empty base URL is replaced by DefaultBaseURL(); trailing "/" removed.
Client New(std::string_view base_url, std::string_view api_key);

// The JSON body of a Messages request (exposed for tests and tools).
nlohmann::json BuildStreamBody(const StreamRequest& req);

}  // namespace vantrel
