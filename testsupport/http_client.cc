/*
 * Speaks HTTP/1.1 over one loopback TCP connection on plain sockets, so a test can send any bytes
 * and read an answer piece by piece. Fill receives into in_, ReadHead takes the head from there
 * and sets mode_, and Pump decodes the body into out_, from which the body readers take it. An
 * answer's body must be read to its end before the next ReadHead, or its remaining bytes are taken
 * for a status line. Each timeout becomes one deadline for the whole call. Nothing is locked, so a
 * client belongs to one thread at a time.
 */
#include "testsupport/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;
using base::Error;
using base::ErrorKind;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter because tolower is undefined for negative char values, which bytes above
    // 0x7f can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

base::Error EofError() { return Error("EOF", ErrorKind::kNetwork); }

// The number at the start of s in the base (digits up to the first other byte).
std::optional<uint64_t> ParseNumber(std::string_view s, int base) {
  // Reading stops at the first byte that is no digit, so "1a;x" in base 16 gives 26. No digits at
  // the start, a sign, a leading space or a value beyond 64 bits gives nullopt.
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p == s.data()) return std::nullopt;
  return v;
}

bool HasHeader(const HeaderList& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

}  // namespace

// The first match wins when a header is repeated. An absent header and an empty one both give "",
// and HasHeader tells them apart.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool HttpResponse::HasHeader(std::string_view name) const {
  // The namespace is spelled out because the member of the same name hides the free function here.
  return testsupport::HasHeader(headers, name);
}

HttpClient::~HttpClient() { Close(); }

// Leaves the work to the assignment, whose Close reads fd_ first, so the members' default values
// must already describe an unconnected client.
HttpClient::HttpClient(HttpClient&& o) noexcept { *this = std::move(o); }

HttpClient& HttpClient::operator=(HttpClient&& o) noexcept {
  if (this != &o) {
    Close();
    // The source gives up the descriptor, so its destructor does not close the connection that now
    // belongs here. The Close before it releases the one held until now.
    fd_ = std::exchange(o.fd_, -1);
    port_ = o.port_;
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    eof_ = o.eof_;
    head_requests_ = std::move(o.head_requests_);
    mode_ = o.mode_;
    remaining_ = o.remaining_;
    chunk_ = o.chunk_;
  }
  return *this;
}

base::Result<HttpClient> HttpClient::Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(Error::Sys("socket: " + std::string(std::strerror(errno)), errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // errno is saved first, as close may overwrite it.
    int err = errno;
    ::close(fd);
    return base::Fail(Error::Sys("connect: " + std::string(std::strerror(err)), err,
                                 ErrorKind::kNetwork));
  }
  // Without this, small writes could be held back to be joined with later ones, which would blur
  // the timing of requests sent in pieces.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return HttpClient(fd, port);
}

// Host and Content-Length are added only where the caller gave none, so a test can send its own
// values, even wrong ones. No length is added for an empty body or when Transfer-Encoding is
// given.
base::Result<void> HttpClient::Send(std::string_view method, std::string_view target,
                                    const HeaderList& headers, std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  if (!testsupport::HasHeader(headers, "Host")) {
    out += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  }
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  if (!body.empty() && !testsupport::HasHeader(headers, "Content-Length") &&
      !testsupport::HasHeader(headers, "Transfer-Encoding")) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "\r\n";
  out.append(body);
  return SendRaw(out, method == "HEAD");
}

base::Result<void> HttpClient::SendRaw(std::string_view bytes, bool expect_head) {
  if (fd_ < 0) return base::Fail(Error("not connected", ErrorKind::kNetwork));
  // ReadHead takes one entry for each final answer, so a call should carry exactly one request for
  // the queue to stay in step. The entry tells whether the answer has no body because the request
  // was HEAD.
  head_requests_.push_back(expect_head);
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL a closed peer gives an error instead of a SIGPIPE that would end the
    // process. One send may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(Error::Sys("send: " + std::string(std::strerror(errno)), errno,
                                   ErrorKind::kNetwork));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Success means that at least one byte was added to in_. Once the stream has ended, each further
// call fails at once with EOF.
base::Result<void> HttpClient::Fill(Clock::time_point deadline) {
  if (fd_ < 0) return base::Fail(Error("not connected", ErrorKind::kNetwork));
  if (eof_) return base::Fail(EofError());
  for (;;) {
    // Rounding up keeps the last fraction of a millisecond from becoming a wait of 0. A deadline
    // already past does poll with 0, so bytes that have arrived are still taken. The time left is
    // worked out anew after each interruption.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return base::Fail(Error::DeadlineExceeded());
    // Straight into the input buffer, up to 256 KiB a call: a large answer
    // is read in a few calls, as a browser reads it.
    constexpr size_t kRead = 256 * 1024;
    ssize_t n = 0;
    // The callback gets the enlarged size and returns the one to keep. With 100 bytes held and 50
    // received, had is 100 and the string ends at 150. A failed recv counts as 0, which leaves the
    // earlier bytes as they were.
    in_.resize_and_overwrite(in_.size() + kRead, [&](char* p, size_t size) {
      const size_t had = size - kRead;
      n = ::recv(fd_, p + had, kRead, 0);
      return had + static_cast<size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      eof_ = true;  // a reset ends the stream like a close
      return base::Fail(Error::Sys("recv: " + std::string(std::strerror(errno)), errno,
                                   ErrorKind::kNetwork));
    }
    if (n == 0) {
      eof_ = true;
      return base::Fail(EofError());
    }
    return {};
  }
}

// Takes one line off in_ and leaves what follows for the next reader. The ending may be CRLF or a
// bare LF and is not returned.
base::Result<std::string> HttpClient::ReadLineRaw(Clock::time_point deadline) {
  for (;;) {
    size_t nl = in_.find('\n');
    if (nl != std::string::npos) {
      std::string line = in_.substr(0, nl);
      in_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (auto r = Fill(deadline); !r) return std::unexpected(r.error());
  }
}

base::Result<HttpResponse> HttpClient::ReadHead(std::chrono::milliseconds timeout,
                                                bool include_interim) {
  // One deadline covers the status line, the headers and any interim answers before the final one.
  const auto deadline = Clock::now() + timeout;
  HttpResponse resp;
  for (;;) {
    auto status_line = ReadLineRaw(deadline);
    if (!status_line) return std::unexpected(status_line.error());
    // "HTTP/1.1 200 OK"
    std::string_view sl = *status_line;
    size_t sp1 = sl.find(' ');
    if (sp1 == std::string_view::npos || sl.substr(0, 5) != "HTTP/") {
      return base::Fail("malformed status line: " + std::string(sl));
    }
    HttpResponse r;
    r.version = std::string(sl.substr(0, sp1));
    std::string_view rest = sl.substr(sp1 + 1);
    size_t sp2 = rest.find(' ');
    // Without a second space the whole rest is the status, so "HTTP/1.1 200" gives 200 and an
    // empty reason. A status that is no number becomes 0.
    r.status = std::atoi(std::string(rest.substr(0, sp2)).c_str());
    r.reason = sp2 == std::string_view::npos ? "" : std::string(rest.substr(sp2 + 1));
    for (;;) {
      auto line = ReadLineRaw(deadline);
      if (!line) return std::unexpected(line.error());
      if (line->empty()) break;
      size_t colon = line->find(':');
      if (colon == std::string::npos) return base::Fail("malformed header line: " + *line);
      r.headers.emplace_back(line->substr(0, colon), Trim(std::string_view(*line).substr(colon + 1)));
    }
    if (r.status >= 100 && r.status < 200) {
      // This return leaves the HEAD queue and the body mode untouched, since the final answer is
      // still to come. Otherwise the status is collected, so 103 followed by 200 gives a 200
      // answer with interim {103}.
      if (include_interim) return r;
      resp.interim.push_back(r.status);
      continue;
    }
    r.interim = std::move(resp.interim);
    resp = std::move(r);
    break;
  }
  bool head = false;
  if (!head_requests_.empty()) {
    head = head_requests_.front();
    head_requests_.erase(head_requests_.begin());
  }
  // Decoded bytes left from the answer before are dropped, but undecoded ones in in_ stay, as they
  // may already belong to this body.
  out_.clear();
  // This test comes first because an answer to HEAD may carry a Content-Length with no body behind
  // it. Chunked coding is tested before the length and so wins over it.
  if (head || resp.status == 204 || resp.status == 304) {
    mode_ = BodyMode::kNone;
  } else if (EqualFold(resp.Header("Transfer-Encoding"), "chunked")) {
    mode_ = BodyMode::kChunked;
    chunk_ = ChunkState::kSize;
  } else if (resp.HasHeader("Content-Length")) {
    auto n = ParseNumber(resp.Header("Content-Length"), 10);
    if (!n) return base::Fail("malformed Content-Length: " + resp.Header("Content-Length"));
    remaining_ = *n;
    mode_ = remaining_ == 0 ? BodyMode::kNone : BodyMode::kLength;
  } else {
    // With neither header given, only the close of the connection marks the end of the body.
    mode_ = BodyMode::kUntilClose;
  }
  return resp;
}

// Returns as soon as out_ has grown or the body is over, and receives more only when in_ holds too
// little to go on. Callers loop until they have what they need.
base::Result<void> HttpClient::Pump(Clock::time_point deadline) {
  for (;;) {
    size_t before = out_.size();
    // Decode what is in in_.
    bool progress = true;
    while (progress && mode_ != BodyMode::kNone) {
      progress = false;
      switch (mode_) {
        case BodyMode::kLength: {
          size_t n = std::min<uint64_t>(remaining_, in_.size());
          if (n > 0) {
            out_.append(in_, 0, n);
            in_.erase(0, n);
            remaining_ -= n;
            progress = true;
          }
          if (remaining_ == 0) mode_ = BodyMode::kNone;
          break;
        }
        case BodyMode::kUntilClose:
          if (!in_.empty()) {
            out_ += in_;
            in_.clear();
            progress = true;
          }
          if (eof_) mode_ = BodyMode::kNone;
          break;
        // For "5\r\nhello\r\n0\r\n\r\n" the states run kSize (5), kData (hello), kDataEnd (its
        // CRLF), kSize (0) and kTrailer, where the blank line ends the body. A step that lacks
        // bytes leaves progress false, and the state is kept until the next Fill.
        case BodyMode::kChunked: {
          size_t nl;
          switch (chunk_) {
            case ChunkState::kSize:
              nl = in_.find('\n');
              if (nl == std::string::npos) break;
              if (auto n = ParseNumber(std::string_view(in_).substr(0, nl), 16)) {
                remaining_ = *n;
              } else {
                return base::Fail("malformed chunk size line: " + in_.substr(0, nl));
              }
              in_.erase(0, nl + 1);
              chunk_ = remaining_ == 0 ? ChunkState::kTrailer : ChunkState::kData;
              progress = true;
              break;
            case ChunkState::kData: {
              size_t n = std::min<uint64_t>(remaining_, in_.size());
              if (n == 0) break;
              out_.append(in_, 0, n);
              in_.erase(0, n);
              remaining_ -= n;
              if (remaining_ == 0) chunk_ = ChunkState::kDataEnd;
              progress = true;
              break;
            }
            case ChunkState::kDataEnd:
              nl = in_.find('\n');
              if (nl == std::string::npos) break;
              in_.erase(0, nl + 1);
              chunk_ = ChunkState::kSize;
              progress = true;
              break;
            case ChunkState::kTrailer:
              nl = in_.find('\n');
              if (nl == std::string::npos) break;
              // Trailer fields before the blank line are discarded. Bytes after it stay in in_ for
              // the next answer.
              if (nl == 0 || (nl == 1 && in_[0] == '\r')) mode_ = BodyMode::kNone;
              in_.erase(0, nl + 1);
              progress = true;
              break;
          }
          break;
        }
        case BodyMode::kNone:
          break;
      }
    }
    if (out_.size() > before || mode_ == BodyMode::kNone) return {};
    auto r = Fill(deadline);
    if (!r) {
      // Here a close is the normal end, and a reset counts as one because Fill sets eof_ for both.
      // A timeout leaves eof_ unset and is reported. With a length or chunks, a close before the
      // end is an error.
      if (mode_ == BodyMode::kUntilClose && eof_) {
        mode_ = BodyMode::kNone;
        return {};
      }
      return r;
    }
  }
}

// Bytes already decoded are returned without waiting. An empty string means that the body is over.
base::Result<std::string> HttpClient::ReadSome(std::chrono::milliseconds timeout) {
  if (out_.empty()) {
    if (auto r = Pump(Clock::now() + timeout); !r) return std::unexpected(r.error());
  }
  return std::exchange(out_, std::string());
}

base::Result<std::string> HttpClient::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    size_t nl = out_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_.substr(0, nl);
      out_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // A last line without a newline is not returned: the call fails with EOF and the bytes stay in
    // out_, where ReadRest can fetch them.
    if (mode_ == BodyMode::kNone) return base::Fail(EofError());
    if (auto r = Pump(deadline); !r) return std::unexpected(r.error());
  }
}

// An event ends at a blank line written as two LFs, which are not returned, so "data: 1\n\n" gives
// "data: 1". An unfinished event at the end of the body gives EOF and stays in out_.
base::Result<std::string> HttpClient::ReadEvent(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    size_t end = out_.find("\n\n");
    if (end != std::string::npos) {
      std::string frame = out_.substr(0, end);
      out_.erase(0, end + 2);
      return frame;
    }
    if (mode_ == BodyMode::kNone) return base::Fail(EofError());
    if (auto r = Pump(deadline); !r) return std::unexpected(r.error());
  }
}

// If this fails, what was decoded so far stays in out_ for a later call.
base::Result<std::string> HttpClient::ReadRest(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (mode_ != BodyMode::kNone) {
    if (auto r = Pump(deadline); !r) return std::unexpected(r.error());
  }
  return std::exchange(out_, std::string());
}

base::Result<HttpResponse> HttpClient::ReadResponse(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto resp = ReadHead(timeout);
  if (!resp) return resp;
  // The body gets what the head left of the timeout: of 500 ms with 200 used, 300 remain. A
  // negative rest is raised to 0, which still takes bytes that have arrived.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  auto body = ReadRest(std::max(left, std::chrono::milliseconds(0)));
  if (!body) return std::unexpected(body.error());
  resp->body = std::move(*body);
  return resp;
}

base::Result<HttpResponse> HttpClient::Do(std::string_view method, std::string_view target,
                                          const HeaderList& headers, std::string_view body,
                                          std::chrono::milliseconds timeout) {
  if (auto r = Send(method, target, headers, body); !r) return std::unexpected(r.error());
  return ReadResponse(timeout);
}

// Discards whatever still arrives while it waits, so it suits only the end of a connection's use.
// A reset counts as closed, and only the deadline gives false.
bool HttpClient::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (fd_ < 0) return true;
  while (!eof_) {
    in_.clear();
    auto r = Fill(deadline);
    if (!r && r.error().Is(ErrorKind::kDeadlineExceeded)) return false;
  }
  return true;
}

// Ends the sending side only, so the peer sees the end of the input while its answer can still be
// read.
void HttpClient::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void HttpClient::Close(bool reset) {
  if (fd_ < 0) return;
  if (reset) {
    // Lingering for zero seconds makes close drop unsent data and send a reset instead of the
    // normal end.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(fd_);
  fd_ = -1;
}

// Binding to port 0 lets the kernel choose a port, which getsockname then reads back. The socket
// is closed before returning, so the port is not reserved and should be used soon. A failure gives
// 0.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) port = ntohs(sa.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace testsupport
