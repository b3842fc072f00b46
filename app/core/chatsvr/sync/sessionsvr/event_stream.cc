/*
 * Cuts a byte stream into messages and decodes the data of a message into a typed event. Feed
 * gathers bytes in line_ up to a line feed and hands the whole line to Line, which collects data
 * lines in data_ and calls the receiver at an empty line. DecodeStreamMessage works on one
 * finished message and shares no state with the parser. What is unfinished stays in the parser's
 * members between calls, so a parser serves one connection and needs its bytes in order.
 */
#include "core/chatsvr/sync/sessionsvr/event_stream.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/chatsvr/sync/sessionsvr/records.h"

namespace sessionsvr {

using json = nlohmann::json;

namespace {

// Reads an optional string member into out; false when it has another type.
bool OptString(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The unsigned case is tested first because the JSON library counts unsigned values as integers
// too. A value above the int64_t maximum is refused, not wrapped to a negative one; 1.5 is a float
// and is refused as well.
bool OptInt(const json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(it->get<uint64_t>());
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

}  // namespace

std::optional<StreamMessage> DecodeStreamMessage(std::string_view data) {
  auto parsed = ParseServiceJSON(data);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& env = *parsed;
  StreamMessage m;
  if (auto s = env.find("success"); s != env.end() && !s->is_null()) {
    if (!s->is_boolean()) return std::nullopt;
    m.Success = s->get<bool>();
  }
  if (!OptString(env, "errCode", m.ErrCode) || !OptString(env, "error", m.Error)) return std::nullopt;
  // A refusal needs no event, so data is not looked at. A missing success keeps the default false
  // and also ends here.
  if (!m.Success) return m;
  auto d = env.find("data");
  if (d == env.end() || !d->is_object()) return std::nullopt;
  RemoteEvent& e = m.Event;
  if (!OptString(*d, "type", e.Type) || !OptInt(*d, "protocol", e.Protocol) ||
      !OptString(*d, "serverId", e.ServerID) || !OptString(*d, "sessionId", e.SessionID) ||
      !OptString(*d, "ownerDeviceId", e.OwnerDeviceID) || !OptString(*d, "turnId", e.TurnID) ||
      !OptString(*d, "parentTurnId", e.ParentTurnID)) {
    return std::nullopt;
  }
  return m;
}

bool EventStreamParser::Feed(std::string_view bytes, const MessageFn& onMessage) {
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    if (!lineTooLong_) {
      // The limit covers the whole line, its "data:" and any CR included: 65536 bytes are kept,
      // 65537 are not. Swapping with a fresh string releases the buffer, which clear() need not
      // do.
      if (line_.size() + piece.size() > kLineLimit) {
        lineTooLong_ = true;
        std::string().swap(line_);
      } else {
        line_.append(piece);
      }
    }
    if (nl == std::string_view::npos) return true;
    bytes.remove_prefix(nl + 1);
    if (lineTooLong_) {
      lineTooLong_ = false;
      dropMessage_ = true;
      std::string().swap(data_);
      continue;
    }
    const std::string line = std::move(line_);
    line_.clear();
    if (!Line(line, onMessage)) return false;
  }
  return true;
}

bool EventStreamParser::Line(std::string_view line, const MessageFn& onMessage) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty()) {
    const bool deliver = haveData_ && !dropMessage_;
    if (dropMessage_) ++dropped_;
    std::string data = std::move(data_);
    data_.clear();
    haveData_ = false;
    dropMessage_ = false;
    return deliver ? onMessage(std::move(data)) : true;
  }
  if (dropMessage_ || !line.starts_with("data:")) return true;
  std::string_view rest = line.substr(5);
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // The extra 1 is the joining line feed: 32768 bytes held plus 32768 more make 65537, so the
  // message is dropped.
  if (data_.size() + rest.size() + (haveData_ ? 1 : 0) > kDataLimit) {
    dropMessage_ = true;
    std::string().swap(data_);
    return true;
  }
  if (haveData_) data_ += '\n';
  data_.append(rest);
  haveData_ = true;
  return true;
}

}  // namespace sessionsvr
