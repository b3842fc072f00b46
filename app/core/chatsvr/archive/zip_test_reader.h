// Test-only: reads a ZIP archive held in memory the strict way — the end
// record, every central directory record, each entry's local header checked
// against it, the data inflated with zlib and checked by size and CRC-32,
// the data descriptor checked where flag bit 3 says there is one.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace chatsvr::testzip {

// Reads an archive backwards from its tail: the last 22 bytes give the entry count and the place
// of the directory, each directory record leads to a local header, and that header leads to the
// data. Read drives this walk, with Get decoding the numbers and Inflate unpacking deflated
// entries. An Entry joins the result once its header, its bytes and, where flagged, its descriptor
// agree with the directory; the first disagreement ends the whole read with an error.
struct Entry {
  std::string name;
  std::string data;
  uint16_t flags = 0;
  uint16_t method = 0;
};

// Starts at the highest byte because ZIP stores the lowest first: bytes 50 4b with n = 2 give
// 0x4b50.
inline uint32_t Get(std::string_view b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

inline base::Result<std::string> Inflate(std::string_view in, size_t size) {
  std::string out(size, '\0');
  z_stream z{};
  // Negative window bits select raw deflate, without the zlib header and trailer, which is how ZIP
  // stores it.
  if (inflateInit2(&z, -15) != Z_OK) return base::Fail("inflateInit");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  inflateEnd(&z);
  // The stream must end, fill exactly size bytes and use up its input, so stray bytes inside the
  // compressed range fail too.
  if (rc != Z_STREAM_END || z.total_out != size || z.avail_in != 0) return base::Fail("bad deflate data");
  return out;
}

inline base::Result<std::vector<Entry>> Read(std::string_view b) {
  if (b.size() < 22) return base::Fail("too short");
  // 22 bytes is an end record without a comment; an archive with a trailing comment fails the
  // signature check.
  const size_t end = b.size() - 22;
  if (Get(b, end, 4) != 0x06054b50) return base::Fail("no end record");
  const uint32_t count = Get(b, end + 10, 2), dirSize = Get(b, end + 12, 4), dirAt = Get(b, end + 16, 4);
  if (dirAt + dirSize != end) return base::Fail("directory does not end at the end record");
  std::vector<Entry> out;
  size_t at = dirAt;
  for (uint32_t i = 0; i < count; ++i) {
    if (Get(b, at, 4) != 0x02014b50) return base::Fail("bad directory record");
    Entry e;
    e.flags = static_cast<uint16_t>(Get(b, at + 8, 2));
    e.method = static_cast<uint16_t>(Get(b, at + 10, 2));
    const uint32_t crc = Get(b, at + 16, 4), csize = Get(b, at + 20, 4), size = Get(b, at + 24, 4);
    const uint32_t nameLen = Get(b, at + 28, 2), extra = Get(b, at + 30, 2), comment = Get(b, at + 32, 2);
    const uint32_t local = Get(b, at + 42, 4);
    e.name = std::string(b.substr(at + 46, nameLen));
    // Skips the 46 fixed bytes and the three variable fields: a 13-byte name alone puts the next
    // record 59 bytes on.
    at += 46 + nameLen + extra + comment;
    if (Get(b, local, 4) != 0x04034b50) return base::Fail(e.name + ": bad local header");
    if (Get(b, local + 6, 2) != e.flags || Get(b, local + 8, 2) != e.method) {
      return base::Fail(e.name + ": local header differs");
    }
    const bool desc = (e.flags & 8) != 0;
    const uint32_t lcrc = Get(b, local + 14, 4), lcsize = Get(b, local + 18, 4), lsize = Get(b, local + 22, 4);
    // Bit 3 excuses only a zero CRC here; the sizes must match even for a streamed entry.
    if (lcsize != csize || lsize != size || (lcrc != crc && !(desc && lcrc == 0))) {
      return base::Fail(e.name + ": local sizes differ");
    }
    if (b.substr(local + 30, Get(b, local + 26, 2)) != e.name) return base::Fail(e.name + ": local name differs");
    const size_t data = local + 30 + Get(b, local + 26, 2) + Get(b, local + 28, 2);
    std::string_view raw = b.substr(data, csize);
    if (e.method == 0) {
      if (csize != size) return base::Fail(e.name + ": stored sizes differ");
      e.data = std::string(raw);
    } else if (e.method == 8) {
      auto d = Inflate(raw, size);
      if (!d) return base::Fail(e.name + ": " + d.error().Text());
      e.data = std::move(*d);
    } else {
      return base::Fail(e.name + ": method");
    }
    // Runs over the unpacked bytes, so one check serves both methods.
    if (crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())) != crc) {
      return base::Fail(e.name + ": crc");
    }
    if (desc) {
      const size_t d = data + csize;
      if (Get(b, d, 4) != 0x08074b50 || Get(b, d + 4, 4) != crc || Get(b, d + 8, 4) != csize ||
          Get(b, d + 12, 4) != size) {
        return base::Fail(e.name + ": data descriptor differs");
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace chatsvr::testzip
