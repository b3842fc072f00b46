// ZipWriter: a ZIP archive written front to back into a sink as its entries
// come, never held whole: each entry's local header, its data, then (for a
// streamed entry) a data descriptor; the central directory and end record
// at Finish. Memory: the directory records kept for Finish (a name and 20
// bytes per entry) and, for a whole entry, its bytes and their deflated
// form.
//
// Two kinds of entry:
// - Whole: bytes known at once; deflated (raw DEFLATE, zlib) when that is
//   smaller, else stored; CRC-32 and sizes in the local header.
// - Streamed: stored; its size is declared up front and written in the local
//   header, the CRC-32 is computed while the pieces pass and written in a
//   data descriptor (flag bit 3, with signature; the local header's CRC is
//   0). A reader can so walk the entries from the start without the central
//   directory (a cut archive), and the usual readers find the same values in
//   the directory.
//
// Names are UTF-8 (flag bit 11). No ZIP64: an archive that would pass 4 GiB
// fails. Not thread-safe: one writer on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace chatsvr {

class ZipWriter {
 public:
  // Takes bytes in order; false when they cannot go anywhere (the client
  // left): every later call then fails.
  using Sink = std::function<bool(std::string_view)>;

  explicit ZipWriter(Sink sink) : sink_(std::move(sink)) {}

  // A whole entry. mtimeMS: the entry's time (Unix ms, written in DOS form).
  base::Result<void> AddWhole(std::string_view name, std::string_view bytes, int64_t mtimeMS);
  // A streamed entry of exactly size bytes: Begin, Write the pieces, End.
  // End fails when the pieces did not add up to size.
  base::Result<void> Begin(std::string_view name, uint64_t size, int64_t mtimeMS);
  base::Result<void> Write(std::string_view piece);
  base::Result<void> End();
  // The central directory and the end record.
  base::Result<void> Finish();

  uint64_t written() const { return offset_; }
  size_t entries() const { return dir_.size(); }

 private:
  struct Entry {
    std::string name;
    uint16_t flags = 0, method = 0, time = 0, date = 0;
    uint32_t crc = 0;
    uint64_t csize = 0, size = 0, offset = 0;
  };
  base::Result<void> put(std::string_view bytes);
  std::string localHeader(const Entry& e, bool sizesKnown) const;

  Sink sink_;
  uint64_t offset_ = 0;
  bool failed_ = false;
  bool open_ = false;  // a streamed entry is between Begin and End
  Entry cur_;
  uint64_t curWritten_ = 0;
  std::vector<Entry> dir_;
};

// CRC-32 (the ZIP polynomial) of data, continuing from crc (0 to start).
uint32_t Crc32(uint32_t crc, std::string_view data);

}  // namespace chatsvr
