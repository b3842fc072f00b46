// Client: a small blocking HTTP client for calls to other services.
//
// One request = one transfer with its own connection; the calling thread
// drives it. Do() returns as soon as the final status line and header have
// arrived; the body is then read piece by piece from the ClientResponse as
// it arrives (nothing is buffered up to the end), so event streams can be
// relayed and parsed live.
//
// Cancellation: the transfer ends at once (not at a polling interval) when
// the context given to Do, or the one given to a body read, is cancelled or
// passes its deadline, also while the stream is idle. Such a call fails with
// kCanceled ("context canceled") or kDeadlineExceeded ("deadline exceeded").
// Transport failures (no connection, reset, cut body, TLS, DNS) are kNetwork
// errors with the transport's text; a client time-out (ClientOptions) is a
// kDeadlineExceeded error with the transport's text.
//
// Redirects are never followed by Do; DoFollow follows them by an explicit
// policy (same method and body, chosen headers, bounded hops).
//
// The transport library needs a one-time global set-up before any thread
// uses it: main calls InitClientLibrary() first thing; constructing a Client
// calls it too, which makes tests and tools safe as long as all transfers go
// through this class.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/httpx/http.h"

namespace httpx {

// The one-time global set-up of the transport library. Idempotent and safe
// to call from several threads; call it from main before other threads start.
void InitClientLibrary();

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // absolute http(s) URL
  // Sent as given (repeats kept). The client adds no Accept, Content-Type,
  // Expect or User-Agent header of its own; Host and Content-Length (or
  // chunked framing) come from the URL and the body.
  Headers headers;
  // The body, used when body_source is empty. A POST, PUT or PATCH with an
  // empty body is sent with "Content-Length: 0"; other methods with an empty
  // body send none.
  std::string body;
  // A streamed body instead: called once per attempt (again for every
  // redirect hop) to get a fresh reader. The reader's ContentLength() is sent
  // as Content-Length, or -1 for a chunked body. A failing Read ends the
  // request with that error.
  std::function<base::Result<std::unique_ptr<BodyReader>>()> body_source;
};

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{30000};
  // Bounds the whole call including the body; 0 = no limit (use the
  // context's deadline for streams).
  std::chrono::milliseconds total_timeout{0};
  // Bounds the wait for the final status line and header only (redirect
  // hops each get their own); 0 = no limit. Lets a long stream without a
  // total limit still give up on a peer that never starts answering. Such a
  // failure is a kDeadlineExceeded error.
  std::chrono::milliseconds header_timeout{0};
  // TCP keep-alive probes on every connection: the idle time before the
  // first probe and the time between probes. A peer that stops answering
  // them (gone host, dropped route) ends the transfer with a kNetwork error
  // while the connection is otherwise idle.
  std::chrono::seconds keepalive_idle{60};
  std::chrono::seconds keepalive_interval{60};
};

namespace internal {
struct Transfer;
}

// The answer to one request. Owned and used by one thread at a time; closing
// it (or destroying it) ends the transfer and its connection.
class ClientResponse {
 public:
  ClientResponse();
  explicit ClientResponse(std::unique_ptr<internal::Transfer> t);
  ~ClientResponse();
  ClientResponse(ClientResponse&&) noexcept;
  ClientResponse& operator=(ClientResponse&&) noexcept;

  int status = 0;
  // Status code and reason phrase, e.g. "404 Not Found" (the standard phrase
  // when the server sent none).
  std::string status_text;
  Headers headers;  // of the final response (interim 1xx answers dropped)
  // For a 3xx answer with a Location: that location resolved against the
  // request URL; "" otherwise.
  std::string redirect_url;

  // Reads up to n body bytes as soon as some are available; 0 means the body
  // has ended. Waits until data arrives, the body ends, the transfer fails,
  // or ctx or the request's context ends. After a failure every later call
  // fails the same way.
  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n);
  // Reads the body up to its end but keeps only its first `limit` bytes (the
  // rest is not read). Fails like Read.
  base::Result<std::string> ReadAll(const base::Context& ctx, size_t limit);
  // Ends the transfer (closes the connection). Idempotent.
  void Close();

 private:
  std::unique_ptr<internal::Transfer> t_;
};

// Which headers travel on to the next request of a followed redirect.
struct RedirectPolicy {
  // Requests per call; when this many have been made and the last answer is
  // another redirect, the call fails with "stopped after 10 redirects"
  // (the number being this value).
  int max_requests = 10;
  // Header names copied from the previous request when present there.
  std::vector<std::string> keep_headers;
};

// Cheap to copy; holds only options. Safe for concurrent use.
class Client {
 public:
  explicit Client(ClientOptions opt = {});

  // Sends the request and waits for the final status line and header.
  base::Result<ClientResponse> Do(const base::Context& ctx, const ClientRequest& req) const;

  // Like Do, following 301, 302, 303, 307 and 308 answers that carry a
  // Location: every hop repeats the method and the body (a fresh reader from
  // body_source) and carries only the policy's headers. Intermediate answers
  // are closed. A redirect answer without a Location is returned as it is.
  base::Result<ClientResponse> DoFollow(const base::Context& ctx, const ClientRequest& req,
                                        const RedirectPolicy& policy) const;

  const ClientOptions& options() const { return opt_; }

 private:
  ClientOptions opt_;
};

}  // namespace httpx
