// The event-stream side of a Messages answer: SSEReader splits the body into
// events' data, EventDecoder turns each data text into a queue Event.
// Both belong to the one reader task of a stream.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/model/records.h"
#include "core/vantrel/client.h"

namespace vantrel {

// Reads server-sent events from a byte source through a 64 KiB buffer (a
// longer line is assembled whole, up to the size of one event).
class SSEReader {
 public:
  // Reads up to n bytes; 0 means the body has ended.
  using ReadFn = std::function<base::Result<size_t>(char* buf, size_t n)>;
  static constexpr size_t kBufferSize = 64 * 1024;
  // Largest event: its lines with their line ends, data or not. A source
  // that sends more without ending the event fails the reader for good
  // ("event larger than 16 MiB"), so a service that never ends a line
  // cannot grow the buffer without limit.
  static constexpr size_t kMaxEvent = 16 << 20;

  explicit SSEReader(ReadFn read) : read_(std::move(read)) {}

  // The data of the next event: its "data:" lines (one leading space
  // removed) joined with "\n". Other lines ("event:", "id:", comments) are
  // ignored; an event without data lines is skipped. When the source fails
  // or ends (error text "EOF"), collected data is returned first and the
  // failure on the next call; a final line without its line end is dropped.
  base::Result<std::string> Next();

 private:
  // One line without its trailing "\r" and "\n" characters, a view into
  // the buffer valid until the next call. room is what the current event
  // may still take, line end included.
  base::Result<std::string_view> ReadLine(size_t room);

  ReadFn read_;
  std::string buf_;
  size_t off_ = 0;
  std::optional<base::Error> err_;  // sticky failure of the source
  bool oversize_ = false;           // err_ is the event size limit
  size_t line_bytes_ = 0;           // the last line's length with its line end
};

// Turns event data into queue events, keeping the latest usage seen.
class EventDecoder {
 public:
  struct Step {
    std::optional<Event> event;  // none: the data is skipped
    bool stop = false;           // "message_stop" or "error": the stream is over
  };
  Step Decode(std::string_view data);

 private:
  std::optional<model::Usage> usage_;
};

// Usage as the service writes it; each object replaces the previous whole.
model::Usage ParseUsage(const nlohmann::json& u);

}  // namespace vantrel
