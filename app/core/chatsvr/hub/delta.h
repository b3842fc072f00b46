// DeltaEncoder: the encoded "delta" event of one answer, made without
// building a JSON object per token. The bytes are exactly those that
// Hub::Broadcast makes of the object {type, sessionId, turnId, index, kind,
// text} (members in name order, invalid UTF-8 as U+FFFD), so feeds cannot
// tell the two apart. One per running generation; used on its thread.
#pragma once

#include <string>
#include <string_view>

#include "core/chatsvr/hub/hub.h"

namespace hub {

class DeltaEncoder {
 public:
  DeltaEncoder(std::string_view session_id, std::string_view turn_id);
  // The frame of one delta; null when the text cannot be encoded at all.
  Frame Encode(int index, std::string_view kind, std::string text) const;

 private:
  std::string session_;  // the ids as JSON strings, encoded once
  std::string turn_;
};

}  // namespace hub
