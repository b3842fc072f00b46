// The sync service's event stream: the body of POST /v1/stream split into
// messages (EventStreamParser) and each message's data decoded into the
// answer envelope carrying one RemoteEvent (DecodeStreamMessage).
//
// Both are plain values owned by the one thread that reads a connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sessionsvr {

// One change announced by the service: the `data` of a stream message.
struct RemoteEvent {
  std::string Type;  // "hello", "turn", "answer", "session", "deleted", or another
  int64_t Protocol = 0;
  std::string ServerID;
  std::string SessionID;      // "" for "hello"
  std::string OwnerDeviceID;  // the new owner, for "session"
  std::string TurnID;
  std::string ParentTurnID;

  bool operator==(const RemoteEvent&) const = default;
};

// A decoded stream message: the envelope {success, data, error, errCode}.
struct StreamMessage {
  bool Success = false;
  RemoteEvent Event;    // when Success
  std::string ErrCode;  // when not Success
  std::string Error;
};

// Decodes the data of one message; nullopt when it is not an envelope
// (not JSON, nested too deeply, not an object, members of the wrong type),
// or when it succeeds without an event object.
std::optional<StreamMessage> DecodeStreamMessage(std::string_view data);

// Splits a byte stream into messages. Lines end at "\n" and lose their
// trailing "\r" and "\n" characters. A line "data:..." adds the rest of the
// line (one space after the colon removed) to the current message; other
// non-empty lines (comments, "event:", "id:", ...) are ignored; an empty
// line ends a message that has data lines, whose data is the lines joined
// with "\n". Data not ended by an empty line is never delivered.
//
// Memory stays bounded whatever the service sends: a line longer than
// kLineLimit bytes (before its "\n") is not kept, and the message it belongs
// to is dropped; so is a message whose data grows past kDataLimit. Dropping
// keeps the connection: such a message cannot be a valid event (an event is
// a few ids), and the rest of the stream still parses.
class EventStreamParser {
 public:
  static constexpr size_t kLineLimit = 64 * 1024;
  static constexpr size_t kDataLimit = 64 * 1024;

  // Receives the data of one message; returning false stops Feed at once
  // (the rest of the bytes given to that Feed are not parsed).
  using MessageFn = std::function<bool(std::string data)>;

  // Parses bytes, in pieces of any size. Returns false when onMessage
  // stopped it.
  bool Feed(std::string_view bytes, const MessageFn& onMessage);

  // Messages dropped for their size so far.
  size_t dropped() const { return dropped_; }

 private:
  // Handles one whole line (without its line end).
  bool Line(std::string_view line, const MessageFn& onMessage);

  std::string line_;           // the current line so far
  bool lineTooLong_ = false;   // the current line passed kLineLimit: skip to its end
  std::string data_;           // data of the current message
  bool haveData_ = false;      // the current message has a data line
  bool dropMessage_ = false;   // the current message passed a limit
  size_t dropped_ = 0;
};

}  // namespace sessionsvr
