// The import document: a conversation kept elsewhere (a chat-history export
// unpacked by the web client, or a share link) as a flat list of user and
// assistant messages that point to their parents, and the answer of an
// import. Plain values; whoever holds one owns it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/model/records.h"

namespace chatsvr {

// A file of a question: an attachment stored on this device (ID), or only
// its description when the bytes are not available.
struct ImportFile {
  std::string ID;
  std::string Name;
  std::string MIME;
  int64_t Size = 0;
  bool IsImage = false;
};

// One message. Keys that do not belong to the role are ignored by the import.
struct ImportMessage {
  std::string ID;    // links messages; never stored
  std::string Role;  // "user" or "assistant"; other roles are never imported
  std::string Content;  // user: the question, unchanged
  int64_t CreatedAt = 0;  // Unix ms; 0 when unknown
  // The parent message; nullopt at the top of the tree ("" is an id).
  std::optional<std::string> ParentID;
  std::optional<std::string> SelectedChildID;  // user: the reply shown
  std::vector<ImportFile> Files;               // user
  std::vector<model::Block> Blocks;            // assistant: stored as given
  std::string Status;                          // assistant
  bool Thinking = false;                       // assistant
  bool Search = false;                         // assistant
  std::string StopReason;                      // assistant, "" when unknown
  std::string Model;                           // assistant, "" when unknown
};

struct ImportSessionRequest {
  // The id the session had where it was exported ("sourceId"; "" for
  // none): importing the same source id again makes nothing new.
  std::string SourceID;
  std::string Title;
  int64_t CreatedAt = 0;  // below 1: the import time
  int64_t UpdatedAt = 0;  // below 1: the import time
  std::vector<ImportMessage> Messages;
};

struct ImportSessionResult {
  model::Session Session;
  bool Synced = false;  // pushed to the sync service by this call
  bool Existing = false;  // the source id was imported before: nothing made
  std::string Warning;  // left out of JSON when empty
};
nlohmann::json ToJSON(const ImportSessionResult& r);

// Deepest nesting of arrays and objects accepted in an import document or a
// share answer. Stored blocks are encoded recursively, so an unbounded depth
// would exhaust the stack; real conversations stay far below this.
inline constexpr size_t kMaxJSONDepth = 128;

// True when no array or object in text is nested deeper than maxDepth (the
// text need not be valid JSON; strings are skipped).
bool JSONDepthWithin(std::string_view text, size_t maxDepth);

// Parses one JSON value from text (what follows the value is not read).
// Failures are texts for the caller's error: the decoder's message, or
// "nesting deeper than 128 levels".
base::Result<nlohmann::json> ParseJSONLimited(std::string_view text);

// Decodes the document from its JSON form. Keys as in the API, unknown keys
// ignored, null and absent give the zero value. A member of the wrong type is
// a 400 "BAD_REQUEST" "invalid json: ..." error. Times that are not whole
// numbers of milliseconds in range (1e300, fractions of huge values) count
// as missing (0).
base::Result<ImportSessionRequest> ImportRequestFromJSON(nlohmann::json& j);

// A number read as a 64-bit integer: whole numbers as they are, finite
// floating-point numbers in range cut to a whole number; nullopt for
// anything else (not a number, not finite, out of range).
std::optional<int64_t> WholeNumber(const nlohmann::json& v);

}  // namespace chatsvr
