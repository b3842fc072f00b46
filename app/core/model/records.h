// The conversation records passed around by the whole server core: a session,
// a turn (one question with at most one answer), the question, the answer
// with its content blocks and token usage, and the attachment reference kept
// inside a question. Their JSON form (ToJSON / FromJSON) is the one the
// database, the local API, the event feed and the sync service all use.
//
// Records are plain values with no locking; whoever holds one owns it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace model {

// One content block of an answer: the free-form object the LLM service
// announced, with a string member "type". Every key is kept, including the
// ones this application never reads.
using Block = nlohmann::json;

// Answer statuses. "streaming" exists only in memory and in what the browser
// is sent; stored answers are "done" or "aborted".
inline constexpr std::string_view kStatusStreaming = "streaming";
inline constexpr std::string_view kStatusDone = "done";
inline constexpr std::string_view kStatusAborted = "aborted";

// The parent id of a turn at the root of a session's turn tree.
inline constexpr std::string_view kRootParentID = "0";

// One conversation.
struct Session {
  std::string ID;
  std::string Title;      // may be empty until a title is known
  std::string OwnerID;    // device that may write to the session
  int64_t CreatedAt = 0;  // Unix ms
  int64_t UpdatedAt = 0;  // bumped by every change of the session or its turns
  std::string SyncState;  // "local" or "synced"; left out of JSON when empty
  std::string ServerID;   // sync service the session is synced with; never in JSON

  friend bool operator==(const Session&, const Session&) = default;
};

// The reference to an attached file kept inside a question.
struct Attachment {
  std::string ID;      // left out of JSON when empty
  std::string BlobID;  // passed through from the sync service or an import
  std::string Name;
  std::string MIME;
  int64_t Size = 0;
  bool IsImage = false;  // left out of JSON when false
  std::string FileID;    // LLM service file id known in memory; never in JSON

  friend bool operator==(const Attachment&, const Attachment&) = default;
};

// The question of a turn.
struct Q {
  std::string Text;  // exactly as typed
  std::vector<Attachment> Attachments;
  int64_t CreatedAt = 0;

  friend bool operator==(const Q&, const Q&) = default;
};

// Token counts as the LLM service reports them.
struct Usage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheCreationInputTokens = 0;
  int64_t CacheReadInputTokens = 0;
  int64_t WebSearchRequests = 0;  // left out of JSON when 0

  friend bool operator==(const Usage&, const Usage&) = default;
};

// The answer of a turn.
struct Answer {
  std::string Status;         // "streaming", "done" or "aborted"
  std::string StopReason;     // "end_turn", "refusal", "user_stopped", ... or ""
  std::vector<Block> Blocks;  // always written, [] when empty
  std::optional<model::Usage> Usage;
  std::string Model;
  bool Thinking = false;
  bool Search = false;
  std::string LatestReminder;
  std::string Title;  // session title proposed with this answer
  int64_t DurationMs = 0;
  int64_t CreatedAt = 0;

  friend bool operator==(const Answer&, const Answer&) = default;
};

// One question and its answer.
struct Turn {
  std::string ID;
  std::string SessionID;     // never in JSON
  std::string ParentTurnID;  // "0" at the root of the tree
  model::Q Q;
  int64_t CreatedAt = 0;
  std::optional<model::Answer> Answer;  // absent until an answer is stored

  // True when the turn has an answer that is no longer streaming.
  bool Closed() const;

  friend bool operator==(const Turn&, const Turn&) = default;
};

// An attachment as stored on this device: the reference plus where its bytes
// live and what the LLM service knows of it. It has no JSON form.
struct StoredAttachment {
  std::string ID;
  std::string SessionID;  // "" until the attachment is sent with a question
  std::string Name;
  std::string MIME;
  int64_t Size = 0;
  std::string Path;  // full path of the bytes; "" when not on this device
  bool IsImage = false;
  std::string FileID;  // LLM service file id, "" when not uploaded
  int64_t FileUploadedAt = 0;
  int64_t CreatedAt = 0;

  friend bool operator==(const StoredAttachment&, const StoredAttachment&) = default;
};

nlohmann::json ToJSON(const Session& s);
nlohmann::json ToJSON(const Attachment& a);
nlohmann::json ToJSON(const Q& q);
nlohmann::json ToJSON(const Usage& u);
nlohmann::json ToJSON(const Answer& a);
nlohmann::json ToJSON(const Turn& t);
nlohmann::json ToJSON(const std::vector<Block>& blocks);

// Decodes a record from its JSON form. Missing keys and nulls give the zero
// value, unknown keys are ignored, a member of the wrong type is an error
// naming the member (e.g. "answer.blocks[2]: want object, got string").
// Specialised for Session, Attachment, Q, Usage, Answer, Turn and
// std::vector<Block>.
template <typename T>
base::Result<T> FromJSON(const nlohmann::json& j);

template <>
base::Result<Session> FromJSON<Session>(const nlohmann::json& j);
template <>
base::Result<Attachment> FromJSON<Attachment>(const nlohmann::json& j);
template <>
base::Result<Q> FromJSON<Q>(const nlohmann::json& j);
template <>
base::Result<Usage> FromJSON<Usage>(const nlohmann::json& j);
template <>
base::Result<Answer> FromJSON<Answer>(const nlohmann::json& j);
template <>
base::Result<Turn> FromJSON<Turn>(const nlohmann::json& j);
template <>
base::Result<std::vector<Block>> FromJSON<std::vector<Block>>(const nlohmann::json& j);

// Compact JSON text. Never throws: bytes that are not UTF-8 are replaced.
std::string DumpJSON(const nlohmann::json& j);
// Parses JSON text; a syntax error names the line and column.
base::Result<nlohmann::json> ParseJSON(std::string_view text);

// The text form of a record (as held in q_json, a_json, ...).
template <typename T>
std::string Encode(const T& record) {
  return DumpJSON(ToJSON(record));
}

// Parses and decodes a record from its text form.
template <typename T>
base::Result<T> Decode(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return std::unexpected(std::move(j.error()));
  return FromJSON<T>(*j);
}

}  // namespace model
