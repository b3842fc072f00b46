/*
 * Turns a handler's calls into an HTTP/1.x response on one socket. Write gathers body data in
 * buf_; the header goes out with the first flush or in Finish, and BuildHeader then settles the
 * framing. A response still unsent at Finish has a known length, while one flushed earlier without
 * a declared length is chunked, or ended by closing for HTTP/1.0. failed_ stays set after a failed
 * send and stops further output, and close_ records that the connection cannot serve another
 * request.
 */
#include "core/httpx/response_writer.h"

#include <charconv>
#include <ctime>

namespace httpx::internal {
namespace {

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // Fills a local tm, so threads do not share the static buffer of gmtime.
  gmtime_r(&now, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// Rejects spaces, control characters, non-ASCII bytes and separators such as the colon, which
// would end a field name early.
bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
  return kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Whether a comma-separated field value lists the token (any case).
bool HasToken(const std::vector<std::string>& values, std::string_view token) {
  for (const std::string& v : values) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      // Without a comma this takes the whole rest. "keep-alive, Close" gives "keep-alive" and then
      // "Close", which matches "close".
      std::string_view item = rest.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (EqualFold(item, token)) return true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return false;
}

std::optional<int64_t> ParseLength(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole string must be one number in range: "12x" stops early, "-1" is negative and an
  // overflow sets ec, so all three give nullopt.
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

}  // namespace

bool ConnResponseWriter::BodyAllowed() const {
  int st = status();
  return !(st < 200 || st == 204 || st == 304);
}

void ConnResponseWriter::WriteHeader(int status) {
  // Interim (1xx) responses other than the automatic "100 Continue" are not
  // supported; such a call is ignored like a repeated one.
  if (header_sent_ || status_ != 0 || status < 200 || status > 999) return;
  status_ = status;
}

bool ConnResponseWriter::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  if (failed_ || peer_gone_.load()) return false;
  if (!BodyAllowed() || data.empty()) return true;
  if (opt_.head) {
    // A HEAD answer sends no body, but counting it lets Finish state the length a GET would have
    // had.
    if (!header_sent_) head_len_ += data.size();
    return true;
  }
  if (buf_.size() + data.size() < kBufferLimit) {
    buf_.append(data);
    return true;
  }
  // A large piece (a whole JSON list, say) goes out after what is buffered
  // without being copied into the buffer first.
  if (!FlushBuffer()) return false;
  return SendBody(data);
}

bool ConnResponseWriter::Flush() {
  if (status_ == 0) status_ = 200;
  if (failed_) return false;
  FlushBuffer();
  return !failed_ && !peer_gone_.load();
}

bool ConnResponseWriter::FlushBuffer() {
  if (!header_sent_) {
    // More body may follow, so BuildHeader must not take the buffered size for the full length.
    std::string head = BuildHeader(false);
    if (!sock_.Send({head})) failed_ = true;
  }
  if (!buf_.empty()) {
    SendBody(buf_);
    buf_.clear();
  }
  return !failed_;
}

void ConnResponseWriter::SendContinue() {
  if (header_sent_ || continue_sent_ || failed_) return;
  continue_sent_ = true;
  if (!sock_.Send({"HTTP/1.1 100 Continue\r\n\r\n"})) failed_ = true;
}

std::string ConnResponseWriter::BuildHeader(bool final) {
  // Set before anything is sent: from here on WriteHeader and SendContinue have no effect.
  header_sent_ = true;
  const int st = status();
  // The framing is decided below, so a value set by the handler must not contradict it.
  header_.Del("Transfer-Encoding");
  declared_ = -1;
  if (header_.Has("Content-Length")) {
    auto v = ParseLength(header_.Get("Content-Length"));
    if (v && BodyAllowed()) {
      declared_ = *v;
    } else if (!v || st < 200 || st == 204) {
      // Drops a length that does not parse, and any length on a 1xx or 204. A valid one on a 304
      // stays, though no body follows.
      header_.Del("Content-Length");
    }
  }
  if (BodyAllowed() && declared_ < 0) {
    // A HEAD handler that wrote nothing gets no Content-Length, as 0 might not be what a GET would
    // send.
    if (final && (!opt_.head || head_len_ > 0)) {
      uint64_t n = opt_.head ? head_len_ : buf_.size();
      header_.Set("Content-Length", std::to_string(n));
      declared_ = static_cast<int64_t>(n);
    } else if (opt_.head) {
      // A HEAD answer describes no body framing of its own.
    } else if (opt_.version >= 11) {
      chunked_ = true;
      header_.Set("Transfer-Encoding", "chunked");
    } else {
      close_ = true;  // the body ends with the connection
    }
  }
  if (!opt_.keep_alive || server_closing_.load() || HasToken(header_.Values("Connection"), "close")) {
    close_ = true;
  }
  // What the handler left of the request body is read away now, before the
  // header says whether this connection can take another request.
  if (!close_ && body_ != nullptr && !body_->FinishBody()) close_ = true;
  if (close_) {
    header_.Set("Connection", "close");
  } else if (opt_.version < 11) {
    header_.Set("Connection", "keep-alive");
  }
  if (!header_.Has("Date")) header_.Set("Date", HttpDate());

  std::string out = "HTTP/1.1 " + std::to_string(st) + " ";
  out += StatusText(st);
  out += "\r\n";
  for (const auto& [name, value] : header_.entries()) {
    if (!ValidFieldName(name)) continue;
    out += name;
    out += ": ";
    // A line break in a value would start a new header line, so "a\r\nb" goes out with two spaces
    // in the middle.
    for (char c : value) out.push_back((c == '\r' || c == '\n' || c == '\0') ? ' ' : c);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

bool ConnResponseWriter::SendBody(std::string_view data) {
  if (failed_) return false;
  if (opt_.head || !BodyAllowed()) return true;
  if (declared_ >= 0) {
    // body_sent_ never passes declared_, so this cannot wrap. With 10 declared and 8 sent, a piece
    // of 5 bytes is cut to 2.
    uint64_t room = static_cast<uint64_t>(declared_) - body_sent_;
    if (data.size() > room) data = data.substr(0, room);
  }
  // An empty chunk would have size 0, which is the mark that ends a chunked body.
  if (data.empty()) return true;
  bool ok;
  if (chunked_) {
    char size_line[24];
    // The size is in hex: 4096 bytes give "1000".
    int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
    ok = sock_.Send({std::string_view(size_line, n), data, "\r\n"});
  } else {
    ok = sock_.Send({data});
  }
  if (!ok) {
    failed_ = true;
    return false;
  }
  body_sent_ += data.size();
  return true;
}

bool ConnResponseWriter::Finish() {
  if (status_ == 0) status_ = 200;
  if (failed_) return false;
  if (!header_sent_) {
    std::string head = BuildHeader(true);
    // A view into buf_, which is therefore cleared only after the send.
    std::string_view body = (opt_.head || !BodyAllowed()) ? std::string_view() : buf_;
    if (declared_ >= 0 && body.size() > static_cast<uint64_t>(declared_)) {
      body = body.substr(0, static_cast<size_t>(declared_));
    }
    if (!sock_.Send({head, body})) {
      failed_ = true;
      return false;
    }
    body_sent_ += body.size();
    buf_.clear();
  } else {
    if (!buf_.empty()) SendBody(buf_);
    buf_.clear();
    // The zero-size chunk tells the client that the body is complete.
    if (chunked_ && !failed_ && !sock_.Send({"0\r\n\r\n"})) failed_ = true;
  }
  // A body shorter than its declared length leaves the client waiting for
  // bytes that never come: only closing ends it.
  if (declared_ >= 0 && !opt_.head && BodyAllowed() &&
      body_sent_ < static_cast<uint64_t>(declared_)) {
    // With 100 bytes declared and 60 sent, the client would take the next response for the missing
    // 40.
    close_ = true;
  }
  return !failed_;
}

void ConnResponseWriter::Abort() {
  close_ = true;
  // Once the header is out the status cannot change, so the response is left unfinished and close_
  // ends it.
  if (header_sent_ || failed_) return;
  // Drops the handler's fields, such as a Content-Length meant for another body.
  header_ = Headers();
  buf_.clear();
  head_len_ = 0;
  status_ = 500;
  header_.Set("Content-Type", "text/plain; charset=utf-8");
  header_.Set("X-Content-Type-Options", "nosniff");
  if (!opt_.head) buf_ = "Internal Server Error\n";
  // With nothing sent yet, Finish sets the length itself, 22 for this text.
  Finish();
}

}  // namespace httpx::internal
