// HttpClient: a raw-socket HTTP/1.1 client for tests.
//
// It talks to 127.0.0.1 over one TCP connection and shows the wire as it is:
// requests go out byte for byte as given (SendRaw) or built from parts
// (Send); responses are parsed by hand with chunked and Content-Length
// bodies, responses to HEAD and bodies that end with the connection. Several
// requests may be sent on one connection (keep-alive, pipelining); each
// ReadResponse takes the answer to the oldest unanswered one.
//
// Streaming: ReadHead reads the status and header only; then ReadSome,
// ReadLine and ReadEvent return body bytes (chunk framing removed) as they
// arrive, each with its own time limit, and ReadRest the remainder.
//
// Every read has a time limit and fails with kDeadlineExceeded when it
// passes; a connection closed by the server fails with kNetwork "EOF". An
// HttpClient is used by one thread at a time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"

namespace testsupport {

using namespace std::chrono_literals;

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<int> interim;  // statuses of 1xx responses that came first

  // First value of the field (case-insensitive name), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class HttpClient {
 public:
  HttpClient() = default;
  ~HttpClient();
  HttpClient(HttpClient&& o) noexcept;
  HttpClient& operator=(HttpClient&& o) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Connects to 127.0.0.1:port.
  static base::Result<HttpClient> Connect(int port);

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends "METHOD target HTTP/1.1" with the headers as given, then the body.
  // Adds "Host: 127.0.0.1:port" unless a Host header is given, and
  // Content-Length when the body is not empty and neither Content-Length nor
  // Transfer-Encoding is given.
  base::Result<void> Send(std::string_view method, std::string_view target,
                          const HeaderList& headers = {}, std::string_view body = {});
  // Sends bytes as they are. expect_head marks the request as HEAD for the
  // response reader when the bytes hold one.
  base::Result<void> SendRaw(std::string_view bytes, bool expect_head = false);

  // Reads one whole response (1xx interim responses are skipped and listed).
  base::Result<HttpResponse> ReadResponse(std::chrono::milliseconds timeout = 5s);
  // Send + ReadResponse.
  base::Result<HttpResponse> Do(std::string_view method, std::string_view target,
                                const HeaderList& headers = {}, std::string_view body = {},
                                std::chrono::milliseconds timeout = 5s);

  // Reads status line and header of the next response; the body is then read
  // with the calls below. With include_interim, a 1xx response is returned
  // as it is (it has no body) instead of being skipped.
  base::Result<HttpResponse> ReadHead(std::chrono::milliseconds timeout = 5s,
                                      bool include_interim = false);
  // Body bytes of the current response as they arrive: at least one byte, or
  // "" once the body has ended.
  base::Result<std::string> ReadSome(std::chrono::milliseconds timeout = 5s);
  // One body line without its "\n" (and "\r"); kNetwork "EOF" when the body
  // ends before a line end.
  base::Result<std::string> ReadLine(std::chrono::milliseconds timeout = 5s);
  // One event-stream frame: the text up to and without the blank line.
  base::Result<std::string> ReadEvent(std::chrono::milliseconds timeout = 5s);
  // The rest of the current body.
  base::Result<std::string> ReadRest(std::chrono::milliseconds timeout = 5s);
  // True once the current body has been read to its end.
  bool body_done() const { return mode_ == BodyMode::kNone; }

  // Waits until the server closes the connection (EOF or reset), discarding
  // what arrives. False when it is still open after the timeout.
  bool WaitClosed(std::chrono::milliseconds timeout = 5s);
  // Ends the sending side (the server sees the client's close).
  void ShutdownWrite();
  // Closes the connection; with reset, so that the server sees a reset.
  void Close(bool reset = false);

 private:
  enum class BodyMode { kNone, kLength, kChunked, kUntilClose };
  enum class ChunkState { kSize, kData, kDataEnd, kTrailer };

  explicit HttpClient(int fd, int port) : fd_(fd), port_(port) {}
  // Reads more bytes into in_ before the deadline; EOF sets eof_.
  base::Result<void> Fill(std::chrono::steady_clock::time_point deadline);
  base::Result<std::string> ReadLineRaw(std::chrono::steady_clock::time_point deadline);
  // Decodes available body bytes into out_; waits for more when none are.
  base::Result<void> Pump(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  int port_ = 0;
  std::string in_;   // received, not yet consumed
  std::string out_;  // decoded body bytes not yet returned
  bool eof_ = false;
  std::vector<bool> head_requests_;  // per unanswered request: was it HEAD
  BodyMode mode_ = BodyMode::kNone;
  uint64_t remaining_ = 0;  // kLength: body bytes left; kChunked: chunk bytes left
  ChunkState chunk_ = ChunkState::kSize;
};

// A port on 127.0.0.1 that was free a moment ago.
int FreePort();

}  // namespace testsupport
