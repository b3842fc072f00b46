/*
 * Answers a request for a body of known size, whole or as one byte range. ServeContent picks the
 * type and wraps in-memory data as a source; ServeBytes has ParseRange choose offset and length,
 * sets the headers, sends the status and only then calls the source. The source is not called for
 * HEAD, for a zero length or after a 416.
 */
#include "core/httpx/serve_content.h"

#include <charconv>
#include <string>

#include "core/httpx/mime.h"

namespace httpx {
namespace {

std::optional<int64_t> ParseNum(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit, so the end check rejects "12x"; a number too large
  // for int64_t sets ec.
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

}  // namespace

// *out is written only when the result is kOne.
RangeResult ParseRange(std::string_view h, int64_t size, ByteRange* out) {
  if (!h.starts_with("bytes=")) return RangeResult::kNone;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return RangeResult::kNone;
  size_t dash = h.find('-');
  if (dash == std::string_view::npos) return RangeResult::kNone;
  std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  while (!a.empty() && a.front() == ' ') a.remove_prefix(1);
  if (a.empty()) {
    // Suffix range: the last n bytes.
    auto n = ParseNum(b);
    if (!n) return RangeResult::kNone;
    if (*n == 0 || size == 0) return RangeResult::kUnsatisfiable;
    // With size 10, "bytes=-3" gives start 7 and length 3; "bytes=-20" is cut to 10 and covers the
    // whole body.
    int64_t len = std::min(*n, size);
    *out = {size - len, len};
    return RangeResult::kOne;
  }
  auto start = ParseNum(a);
  if (!start) return RangeResult::kNone;
  // Also catches every start on an empty body, where size is 0.
  if (*start >= size) return RangeResult::kUnsatisfiable;
  int64_t end = size - 1;
  if (!b.empty() && b.find_first_not_of(' ') != std::string_view::npos) {
    auto e = ParseNum(b);
    // A reversed range such as "bytes=5-2" counts as malformed, so the whole body is served rather
    // than a 416.
    if (!e || *e < *start) return RangeResult::kNone;
    end = std::min(*e, size - 1);
  }
  *out = {*start, end - *start + 1};
  return RangeResult::kOne;
}

void ServeBytes(ResponseWriter& w, const Request& r, std::string_view content_type, int64_t size,
                const ChunkSource& source) {
  if (!content_type.empty()) w.header().Set("Content-Type", content_type);
  w.header().Set("Accept-Ranges", "bytes");
  ByteRange range{0, size};
  int status = 200;
  std::string rh = r.headers.Get("Range");
  if (!rh.empty()) {
    switch (ParseRange(rh, size, &range)) {
      case RangeResult::kNone:
        range = {0, size};
        break;
      case RangeResult::kOne:
        status = 206;
        // The header names the last byte inclusively: start 2 and length 3 of 10 give "bytes
        // 2-4/10".
        w.header().Set("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                            std::to_string(range.start + range.length - 1) + "/" +
                                            std::to_string(size));
        break;
      case RangeResult::kUnsatisfiable:
        w.header().Set("Content-Range", "bytes */" + std::to_string(size));
        WriteText(w, 416, "invalid range: failed to overlap");
        return;
    }
  }
  // Set before WriteHeader and before the HEAD check, so HEAD reports the length that GET would
  // send.
  w.header().Set("Content-Length", std::to_string(range.length));
  w.WriteHeader(status);
  if (r.method == "HEAD" || range.length == 0) return;
  source(range.start, range.length, w);
}

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                  std::string_view data) {
  // Stays empty when the handler has set a type, which tells ServeBytes to keep that one.
  std::string_view type;
  if (!w.header().Has("Content-Type")) {
    type = MimeByExtension(name);
    if (type.empty()) type = "application/octet-stream";
  }
  // The lambda holds a view, not a copy; data must stay alive until ServeBytes returns.
  ServeBytes(w, r, type, static_cast<int64_t>(data.size()),
             [data](int64_t start, int64_t len, ResponseWriter& out) {
               return out.Write(data.substr(static_cast<size_t>(start), static_cast<size_t>(len)));
             });
}

}  // namespace httpx
