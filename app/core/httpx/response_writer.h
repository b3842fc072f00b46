// ConnResponseWriter: the ResponseWriter of one request on a server
// connection (private to httpx). It frames the response by HTTP/1.1 rules:
//
// - the body is buffered until Flush, or until the buffer passes
//   kBufferLimit, or until the handler returns;
// - a response that is complete before anything was sent gets
//   Content-Length; a flushed one is chunked (HTTP/1.1) or ends with the
//   connection (HTTP/1.0), unless the handler set Content-Length itself, in
//   which case bytes beyond that length are dropped and a shorter body closes
//   the connection;
// - HEAD, 1xx, 204 and 304 responses carry no body;
// - "Connection: close" is sent when the request or the handler asks for it,
//   or when the server is shutting down.
//
// Used only on the connection thread that runs the handler; the two atomics
// it reads are set by other threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/httpx/http.h"
#include "core/httpx/socket_io.h"

namespace httpx::internal {

// The request body's side of sending a response: before the header goes out,
// what the handler left of the body is read away (so that a client that
// writes its whole request before reading cannot deadlock, and the header
// can say whether the connection stays open).
class BodyFinisher {
 public:
  virtual ~BodyFinisher() = default;
  // Reads the rest of the body if that is cheap; false when the connection
  // cannot carry another request.
  virtual bool FinishBody() = 0;
};

struct ResponseOptions {
  bool head = false;        // the request was HEAD
  int version = 11;         // the request's version, 10 or 11
  bool keep_alive = true;   // the request allows another request afterwards
};

class ConnResponseWriter final : public ResponseWriter {
 public:
  static constexpr size_t kBufferLimit = 64 * 1024;

  ConnResponseWriter(Socket& sock, ResponseOptions opt, const std::atomic<bool>& peer_gone,
                     const std::atomic<bool>& server_closing)
      : sock_(sock), opt_(opt), peer_gone_(peer_gone), server_closing_(server_closing) {}

  void set_body(BodyFinisher* body) { body_ = body; }

  Headers& header() override { return header_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool Flush() override;
  int status() const override { return status_ == 0 ? 200 : status_; }
  bool header_sent() const override { return header_sent_; }

  // Sends the interim "100 Continue" unless the final header is out already.
  void SendContinue();
  bool continue_sent() const { return continue_sent_; }

  // Completes the response after the handler returned. False when the
  // response could not be sent completely.
  bool Finish();
  // After a handler failure: a 500 when nothing was sent yet; the connection
  // closes either way (a started chunked body is left unterminated, so the
  // client sees it cut).
  void Abort();

  // The connection must close after this response.
  bool must_close() const { return close_ || failed_; }

 private:
  bool BodyAllowed() const;
  std::string BuildHeader(bool final);
  bool SendBody(std::string_view data);
  bool FlushBuffer();

  Socket& sock_;
  const ResponseOptions opt_;
  const std::atomic<bool>& peer_gone_;
  const std::atomic<bool>& server_closing_;
  BodyFinisher* body_ = nullptr;

  Headers header_;
  int status_ = 0;
  std::string buf_;
  uint64_t head_len_ = 0;   // bytes written to a HEAD response (not sent)
  int64_t declared_ = -1;   // Content-Length sent, or -1
  uint64_t body_sent_ = 0;  // body bytes sent (chunk framing not counted)
  bool header_sent_ = false;
  bool chunked_ = false;
  bool continue_sent_ = false;
  bool close_ = false;
  bool failed_ = false;
};

}  // namespace httpx::internal
