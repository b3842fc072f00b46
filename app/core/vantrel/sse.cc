/*
 * Cuts a byte source into events and turns an event's JSON text into an Event. Next asks ReadLine
 * for one line at a time, passing the bytes the event may still take, and ReadLine reads from the
 * source only when the buffer holds no complete line. Decode knows nothing of the reader: its
 * caller hands it one event's data per call, in stream order, because usage kept from one call is
 * reported by later ones.
 */
#include "core/vantrel/sse.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>

#include "core/httpx/json.h"

namespace vantrel {

// ---- SSEReader ----

base::Result<std::string_view> SSEReader::ReadLine(size_t room) {
  size_t from = off_;  // buf_ holds no line end before this
  for (;;) {
    size_t nl = buf_.find('\n', from);
    // Without a line end all pending bytes count, so an endless line trips the limit before the
    // next read. For "data: a\n" at offset 0, nl is 7 and len is 8.
    const size_t len = nl == std::string::npos ? buf_.size() - off_ : nl + 1 - off_;
    if (len > room) {
      err_ = base::Error("event larger than 16 MiB");
      oversize_ = true;
      // Swapping with a temporary frees the memory, which clear() need not do. Later calls find
      // nothing buffered and return err_.
      std::string().swap(buf_);
      off_ = 0;
      return base::Fail(*err_);
    }
    if (nl != std::string::npos) {
      std::string_view line(buf_.data() + off_, nl - off_);
      off_ = nl + 1;
      line_bytes_ = len;
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      return line;
    }
    // Tested only after the search, so complete lines already buffered are handed out before the
    // failure.
    if (err_) return base::Fail(*err_);
    // Dropping consumed bytes only ahead of a read moves the unfinished tail once per read instead
    // of once per line.
    if (off_ > 0) {
      buf_.erase(0, off_);
      off_ = 0;
    }
    const size_t have = buf_.size();
    from = have;
    // The read goes straight into the buffer's new end, which is not
    // cleared first (only what the read filled is kept).
    base::Result<size_t> r = size_t{0};
    // The callback returns the new length: have again on failure, which keeps the tail, and at
    // most have + kBufferSize whatever count read_ reports.
    buf_.resize_and_overwrite(have + kBufferSize, [&](char* p, size_t) {
      r = read_(p + have, kBufferSize);
      return have + (r ? std::min(*r, kBufferSize) : 0);
    });
    if (!r) {
      err_ = r.error();
    } else if (*r == 0) {
      err_ = base::Error("EOF");
    }
  }
}

base::Result<std::string> SSEReader::Next() {
  std::string data;
  bool have = false;
  size_t used = 0;  // bytes of this event's lines so far
  for (;;) {
    // The subtraction cannot wrap: ReadLine returns a line only if it fits the room, so used stays
    // at or below kMaxEvent.
    auto line = ReadLine(kMaxEvent - used);
    if (!line) {
      // Data of an event cut by its size is not an event.
      if (have && !oversize_) return data;
      return base::Fail(line.error());
    }
    used += line_bytes_;
    if (line->empty()) {
      if (have) return data;
      used = 0;
      continue;
    }
    if (!line->starts_with("data:")) continue;
    std::string_view rest = line->substr(5);
    if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // Keyed on have rather than on data being non-empty, so "data:" followed by "data: x" gives
    // "\nx".
    if (have) data += '\n';
    data.append(rest);
    have = true;
  }
}

// ---- EventDecoder ----

namespace {

using nlohmann::json;

// A string member, or "" when absent or not a string.
std::string Str(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// A JSON number, or numeric text, truncated to an integer; anything else 0.
int64_t Num(const json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  double d = 0;
  // Must precede the integer test, which is also true for unsigned values; above INT64_MAX the
  // conversion there would wrap.
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number()) {
    d = it->get<double>();
  } else if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec != std::errc() || p != s.data() + s.size()) return 0;
  } else {
    return 0;
  }
  // from_chars accepts "inf" and "nan" as text.
  if (!std::isfinite(d)) return 0;
  d = std::trunc(d);
  // Converting a double outside the int64_t range is undefined, so values are cut off a little
  // inside it.
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

int Index(const json& obj) {
  int64_t v = Num(obj, "index");
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// The pointer leads into obj's own tree and is valid only while that value lives unchanged.
const json* Object(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return nullptr;
  return &*it;
}

}  // namespace

model::Usage ParseUsage(const json& u) {
  model::Usage out;
  out.InputTokens = Num(u, "input_tokens");
  out.OutputTokens = Num(u, "output_tokens");
  out.CacheCreationInputTokens = Num(u, "cache_creation_input_tokens");
  out.CacheReadInputTokens = Num(u, "cache_read_input_tokens");
  if (const json* stu = Object(u, "server_tool_use")) {
    out.WebSearchRequests = Num(*stu, "web_search_requests");
  }
  return out;
}

EventDecoder::Step EventDecoder::Decode(std::string_view data) {
  Step step;
  if (data.empty()) return step;
  // A lone surrogate escape decodes to U+FFFD instead of losing the event.
  json j = httpx::ParseJSON(data);
  if (!j.is_object()) return step;  // also a parse failure (discarded value)
  const std::string type = Str(j, "type");
  Event ev;
  if (type == "message_start") {
    if (const json* msg = Object(j, "message")) {
      // No event leaves here; the counts travel with the next message_delta or message_stop.
      if (const json* u = Object(*msg, "usage")) usage_ = ParseUsage(*u);
    }
    return step;
  }
  if (type == "content_block_start") {
    const json* block = Object(j, "content_block");
    if (block == nullptr) return step;
    ev.Type = "block_start";
    ev.Index = Index(j);
    ev.Block = *block;
  } else if (type == "content_block_delta") {
    const json* delta = Object(j, "delta");
    if (delta == nullptr) return step;
    const std::string dt = Str(*delta, "type");
    ev.Index = Index(j);
    if (dt == "text_delta") {
      ev.Type = "text";
      ev.Text = Str(*delta, "text");
    } else if (dt == "thinking_delta") {
      ev.Type = "thinking";
      ev.Text = Str(*delta, "thinking");
    } else if (dt == "signature_delta") {
      ev.Type = "signature";
      ev.Signature = Str(*delta, "signature");
    } else if (dt == "citations_delta") {
      const json* c = Object(*delta, "citation");
      if (c == nullptr) return step;
      ev.Type = "citation";
      ev.Citation = *c;
    } else {
      return step;
    }
  } else if (type == "content_block_stop") {
    ev.Type = "block_stop";
    ev.Index = Index(j);
  } else if (type == "message_delta") {
    // Stored before being copied, so the event carries its own counts when it has them and
    // otherwise the last ones seen.
    if (const json* u = Object(j, "usage")) usage_ = ParseUsage(*u);
    ev.Type = "message_delta";
    ev.Usage = usage_;
    const json* delta = Object(j, "delta");
    if (delta != nullptr) {
      ev.StopReason = Str(*delta, "stop_reason");
      ev.Title = Str(*delta, "title");
    }
  } else if (type == "message_stop") {
    ev.Type = "message_stop";
    ev.Usage = usage_;
    step.stop = true;
  } else if (type == "error") {
    std::string msg;
    if (const json* e = Object(j, "error")) msg = Str(*e, "message");
    if (msg.empty()) msg = "stream error";
    ev.Type = "error";
    ev.Err = APIError{0, msg}.ToError();
    step.stop = true;
  } else {
    return step;  // "ping" and anything unknown
  }
  step.event = std::move(ev);
  return step;
}

}  // namespace vantrel
