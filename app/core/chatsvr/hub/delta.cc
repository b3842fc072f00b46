/*
 * Builds the JSON of a delta event by joining fixed pieces with encoded strings. The constructor
 * encodes the two ids once, and Encode then handles only the index, kind and text.
 */
#include "core/chatsvr/hub/delta.h"

#include <charconv>

namespace hub {
namespace {

// The dump arguments must match those in Hub::Broadcast, or the bytes differ.
std::string EncodeString(std::string s) {
  return nlohmann::json(std::move(s)).dump(-1, ' ', false,
                                           nlohmann::json::error_handler_t::replace);
}

}  // namespace

DeltaEncoder::DeltaEncoder(std::string_view session_id, std::string_view turn_id)
    : session_(EncodeString(std::string(session_id))), turn_(EncodeString(std::string(turn_id))) {}

Frame DeltaEncoder::Encode(int index, std::string_view kind, std::string text) const {
  std::string text_json, kind_json;
  try {
    text_json = EncodeString(std::move(text));
    kind_json = EncodeString(std::string(kind));
  } catch (const nlohmann::json::exception&) {
    return nullptr;
  }
  // A 32-bit int needs at most 11 characters with its sign, so the conversion cannot run out of
  // room.
  char num[16];
  auto [end, ec] = std::to_chars(num, num + sizeof num, index);
  (void)ec;
  std::string out;
  out.reserve(96 + session_.size() + turn_.size() + text_json.size());
  out += R"({"index":)";
  out.append(num, end);
  out += R"(,"kind":)";
  out += kind_json;
  out += R"(,"sessionId":)";
  out += session_;
  out += R"(,"text":)";
  out += text_json;
  out += R"(,"turnId":)";
  out += turn_;
  out += R"(,"type":"delta"})";
  return std::make_shared<const std::string>(std::move(out));
}

}  // namespace hub
