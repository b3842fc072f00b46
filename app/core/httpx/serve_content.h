// Serving a fixed body with the usual static-file rules: Content-Type,
// Accept-Ranges, single byte ranges (206 / 416), HEAD (by the writer).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/httpx/http.h"

namespace httpx {

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

enum class RangeResult { kNone, kOne, kUnsatisfiable };

// Interprets a Range header against a body of `size` bytes. Only one range
// is honoured; a list of several ranges, or a malformed header, is ignored
// (the whole body is served), as the standard allows.
RangeResult ParseRange(std::string_view header, int64_t size, ByteRange* out);

// Writes bytes [start, start+length) of the body to the writer; false stops.
using ChunkSource = std::function<bool(int64_t start, int64_t length, ResponseWriter& w)>;

// Serves a body of `size` bytes produced by `source`. When content_type is
// empty the writer's own Content-Type (or none) is kept.
void ServeBytes(ResponseWriter& w, const Request& r, std::string_view content_type, int64_t size,
                const ChunkSource& source);

// Serves an in-memory body; the type comes from name's extension (when the
// writer has none already).
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                  std::string_view data);

}  // namespace httpx
