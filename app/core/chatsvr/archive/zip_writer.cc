/*
 * Serialises entries into the sink and keeps a record of each finished one, from which Finish
 * builds the central directory. Every byte passes through put, which advances offset_, so recorded
 * offsets are positions in the output. AddWhole emits an entry in one call, while Begin, Write and
 * End share cur_, curWritten_ and open_ for one streamed entry at a time; AddWhole and Finish
 * refuse while it is open.
 */
#include "core/chatsvr/archive/zip_writer.h"

#include <zlib.h>

#include <ctime>

namespace chatsvr {
namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint16_t kFlagDescriptor = 0x8;
constexpr uint16_t kFlagUTF8 = 0x800;
constexpr uint16_t kVersion = 20;  // 2.0: deflate, data descriptors
// The largest value a 32-bit size or offset field holds; totals are summed in 64 bits and compared
// with it.
constexpr uint64_t kMax32 = 0xffffffffu;

// Low byte first, whatever the byte order of the host: 0x0403 comes out as 03 04.
void U16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void U32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// DOS date and time (local time of the machine, as ZIP tools expect).
std::pair<uint16_t, uint16_t> DosTime(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_year counts from 1900 and the DOS year from 1980. An earlier time, such as mtime 0, gets
  // the first date the format can express; month and day start at 1, so plain zero would not be a
  // date.
  if (tm.tm_year < 80) return {0, (1 << 5) | 1};  // 1980-01-01
  // Five bits are left for the seconds, so they count in steps of two: 13:45:31 packs to 26624 +
  // 1440 + 15 = 28079 and reads back as 13:45:30.
  uint16_t time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  // tm_mon starts at 0, hence the + 1: 14 November 2023 packs to (43 << 9) | (11 << 5) | 14 =
  // 22382.
  uint16_t date = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return {time, date};
}

// Raw DEFLATE of data; "" when zlib fails.
std::string Deflate(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound gives the worst-case length, so a single deflate call with Z_FINISH has room to
  // complete; the string is then cut to total_out.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string();
}

}  // namespace

uint32_t Crc32(uint32_t crc, std::string_view data) {
  // zlib takes at most 4 GiB per call; pieces are far smaller.
  return static_cast<uint32_t>(
      crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// offset_ moves only after the sink has accepted the bytes. One refusal sets failed_ for good, and
// the sink is not called again.
base::Result<void> ZipWriter::put(std::string_view bytes) {
  if (failed_) return base::Fail("archive: the output is gone");
  if (!sink_(bytes)) {
    failed_ = true;
    return base::Fail("archive: the output is gone");
  }
  offset_ += bytes.size();
  return {};
}

// sizesKnown decides the CRC field alone; both sizes are written either way. The fixed part is 30
// bytes, the figure that AddWhole and Begin count in their limit checks.
std::string ZipWriter::localHeader(const Entry& e, bool sizesKnown) const {
  std::string h;
  U32(h, kLocalSig);
  U16(h, kVersion);
  U16(h, e.flags);
  U16(h, e.method);
  U16(h, e.time);
  U16(h, e.date);
  U32(h, sizesKnown ? e.crc : 0);
  U32(h, static_cast<uint32_t>(e.csize));
  U32(h, static_cast<uint32_t>(e.size));
  U16(h, static_cast<uint16_t>(e.name.size()));
  U16(h, 0);
  h += e.name;
  return h;
}

base::Result<void> ZipWriter::AddWhole(std::string_view name, std::string_view bytes,
                                       int64_t mtimeMS) {
  if (open_) return base::Fail("archive: an entry is still open");
  if (name.size() > 0xffff) return base::Fail("archive: name too long");
  Entry e;
  e.name = std::string(name);
  e.flags = kFlagUTF8;
  std::tie(e.time, e.date) = DosTime(mtimeMS);
  e.crc = Crc32(0, bytes);
  e.size = bytes.size();
  // Inputs of up to 64 bytes are stored without trying. An empty result from Deflate, its sign of
  // failure, also falls back to stored, as does a packed form that saves nothing.
  std::string packed = bytes.size() > 64 ? Deflate(bytes) : std::string();
  const bool deflated = !packed.empty() && packed.size() < bytes.size();
  e.method = deflated ? 8 : 0;
  e.csize = deflated ? packed.size() : bytes.size();
  e.offset = offset_;
  if (e.size > kMax32 || offset_ + e.csize + 30 + name.size() > kMax32) {
    return base::Fail("archive: larger than 4 GiB");
  }
  if (auto r = put(localHeader(e, true)); !r) return r;
  if (auto r = put(deflated ? std::string_view(packed) : bytes); !r) return r;
  // The record is kept only after header and data both went out, so the directory lists no entry
  // that the sink refused.
  dir_.push_back(std::move(e));
  return {};
}

base::Result<void> ZipWriter::Begin(std::string_view name, uint64_t size, int64_t mtimeMS) {
  if (open_) return base::Fail("archive: an entry is still open");
  if (name.size() > 0xffff) return base::Fail("archive: name too long");
  // Counts the header, the name, the data and the 16-byte descriptor before anything is written,
  // so an entry refused here leaves the output as it was.
  if (offset_ + size + 30 + name.size() + 16 > kMax32) return base::Fail("archive: larger than 4 GiB");
  cur_ = Entry{};
  cur_.name = std::string(name);
  cur_.flags = kFlagUTF8 | kFlagDescriptor;
  cur_.method = 0;
  std::tie(cur_.time, cur_.date) = DosTime(mtimeMS);
  cur_.size = cur_.csize = size;
  cur_.offset = offset_;
  curWritten_ = 0;
  open_ = true;
  return put(localHeader(cur_, false));
}

base::Result<void> ZipWriter::Write(std::string_view piece) {
  if (!open_) return base::Fail("archive: no entry is open");
  // A piece that would overrun is refused whole and not counted, and the entry stays open: with 3
  // bytes declared and 2 written, a 2-byte piece fails but a 1-byte piece still fits.
  if (curWritten_ + piece.size() > cur_.size) return base::Fail("archive: " + cur_.name + " grew");
  cur_.crc = Crc32(cur_.crc, piece);
  curWritten_ += piece.size();
  return put(piece);
}

base::Result<void> ZipWriter::End() {
  if (!open_) return base::Fail("archive: no entry is open");
  // Closes the entry even when the size check fails; a short entry gets neither a descriptor nor a
  // directory record.
  open_ = false;
  if (curWritten_ != cur_.size) return base::Fail("archive: " + cur_.name + " shrank");
  std::string d;
  U32(d, kDescriptorSig);
  U32(d, cur_.crc);
  U32(d, static_cast<uint32_t>(cur_.csize));
  U32(d, static_cast<uint32_t>(cur_.size));
  if (auto r = put(d); !r) return r;
  dir_.push_back(std::move(cur_));
  return {};
}

base::Result<void> ZipWriter::Finish() {
  if (open_) return base::Fail("archive: an entry is still open");
  // A count of 0xffff is the ZIP64 marker in the end record, so 65534 entries is the most that
  // fits.
  if (dir_.size() >= 0xffff) return base::Fail("archive: too many entries");
  const uint64_t start = offset_;
  std::string buf;
  for (const Entry& e : dir_) {
    U32(buf, kCentralSig);
    U16(buf, (3 << 8) | kVersion);  // made on Unix
    U16(buf, kVersion);
    U16(buf, e.flags);
    U16(buf, e.method);
    U16(buf, e.time);
    U16(buf, e.date);
    U32(buf, e.crc);
    U32(buf, static_cast<uint32_t>(e.csize));
    U32(buf, static_cast<uint32_t>(e.size));
    U16(buf, static_cast<uint16_t>(e.name.size()));
    U16(buf, 0);  // extra
    U16(buf, 0);  // comment
    U16(buf, 0);  // disk
    U16(buf, 0);  // internal attributes
    // The Unix mode sits in the upper 16 bits; readers take it as such because of the Unix host
    // byte in the version field above.
    U32(buf, 0100600u << 16);  // a regular file, rw-------
    U32(buf, static_cast<uint32_t>(e.offset));
    buf += e.name;
    // Passing the directory on in parts of about 64 KiB keeps buf small however many entries there
    // are.
    if (buf.size() >= 64 * 1024) {
      if (auto r = put(buf); !r) return r;
      buf.clear();
    }
  }
  if (auto r = put(buf); !r) return r;
  // Measured from offset_, since buf may have been emptied several times on the way.
  const uint64_t size = offset_ - start;
  if (offset_ > kMax32) return base::Fail("archive: larger than 4 GiB");
  std::string end;
  U32(end, kEndSig);
  // The archive is a single disk: both disk numbers are 0, and the two entry counts that follow
  // are equal.
  U16(end, 0);
  U16(end, 0);
  U16(end, static_cast<uint16_t>(dir_.size()));
  U16(end, static_cast<uint16_t>(dir_.size()));
  U32(end, static_cast<uint32_t>(size));
  U32(end, static_cast<uint32_t>(start));
  U16(end, 0);
  return put(end);
}

}  // namespace chatsvr
