// Streaming reader of multipart/form-data request bodies.
//
// The body is read incrementally: a part's bytes are handed out as they
// arrive, with only a small window held in memory (a few KiB beyond the read
// size), so a file part of any size can be copied to disk without buffering
// the request. Parts are visited in order; moving to the next part reads the
// rest of the current one away.
//
// Error texts name the problem in the parser's own words, e.g.
// "multipart: NextPart: EOF" when the body ends before the closing boundary,
// "multipart: unexpected EOF" when it ends inside a part's data. Errors of
// the underlying reader are passed on unchanged.
//
// A MultipartReader and its parts are used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/io.h"
#include "core/httpx/http.h"

namespace httpx {

// A media type or disposition value split into its lower-case type ("form-data",
// "multipart/form-data") and its parameters (names lower-cased, values
// unquoted). RFC 2231 extended values (name*=charset'lang'pct-encoded) are
// decoded and win over the plain parameter of the same name. Malformed input
// is an error.
struct MediaParams {
  std::string type;
  std::map<std::string, std::string> params;
};
base::Result<MediaParams> ParseMediaParams(std::string_view value);

// The boundary of a multipart/form-data Content-Type value. Errors:
// "request Content-Type isn't multipart/form-data",
// "no multipart boundary param in Content-Type", "multipart: invalid boundary".
base::Result<std::string> FormDataBoundary(std::string_view contentType);

class MultipartReader;

// One part of the body: its header fields and, through Read, its data. Read
// returns 0 at the end of the part. Valid until the next NextPart call.
class MultipartPart final : public base::Reader {
 public:
  const Headers& headers() const { return headers_; }
  // The "name" parameter of Content-Disposition ("" when absent).
  const std::string& name() const { return name_; }
  // The "filename" parameter as sent (no path handling); hasFilename tells an
  // empty file name from a part without one.
  const std::string& filename() const { return filename_; }
  bool hasFilename() const { return hasFilename_; }
  // The part's own Content-Type ("" when absent).
  std::string contentType() const { return headers_.Get("Content-Type"); }

  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  friend class MultipartReader;
  explicit MultipartPart(MultipartReader* r) : r_(r) {}
  MultipartReader* r_;
  Headers headers_;
  std::string name_;
  std::string filename_;
  bool hasFilename_ = false;
};

class MultipartReader {
 public:
  // Largest header block of one part.
  static constexpr size_t kMaxPartHeader = 64 * 1024;

  // Reads from body (not owned; it must outlive the reader) with the given
  // boundary (see FormDataBoundary).
  MultipartReader(base::Reader& body, std::string boundary);
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // Moves to the next part, reading away what is left of the current one (or
  // the preamble). Returns nullptr after the closing boundary, also on later
  // calls; the epilogue is not read.
  base::Result<MultipartPart*> NextPart();

 private:
  friend class MultipartPart;
  enum class Match { kBoundary, kNotBoundary, kNeedMore };

  // Reads more of the body into buf_; false at its end.
  base::Result<bool> fill();
  // Reads the current part's data (or the preamble).
  base::Result<size_t> readData(char* out, size_t n);
  // Whether the bytes after a delimiter at buf_[at] make it a boundary.
  Match matchAfter(size_t at) const;
  // Finds where the data before the next boundary ends: sets dataEnd_ and
  // atBoundary_, reading more when needed.
  base::Result<void> scan();
  // Parses the delimiter line and the header block at pos_ into part_.
  base::Result<bool> readPartHeader();
  base::Result<MultipartPart*> nextPart();
  base::Result<std::string> readLine(size_t* budget);
  void compact();

  base::Reader& body_;
  const std::string delim_;  // "\r\n--" + boundary
  std::string buf_;          // window of the body; bytes before pos_ are consumed
  size_t pos_ = 0;
  size_t dataEnd_ = 0;       // buf_[pos_, dataEnd_) is known to be part data
  bool atBoundary_ = false;  // a boundary begins at dataEnd_
  bool eof_ = false;
  bool done_ = false;        // the closing boundary was read
  bool inPart_ = true;       // reading part data (the preamble at first)
  std::optional<base::Error> err_;  // the failure of NextPart, repeated
  MultipartPart part_;
};

}  // namespace httpx
