// The streaming multipart reader of upload requests.
//
// Input: the first line is the request's Content-Type value (a fixed one is
// used when it names no usable boundary); byte 0 also picks a read size;
// the rest is the body. Besides crashes it checks that small reads of the
// body and of each part give the same parts as large ones.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/httpx/multipart.h"

namespace {

// A body source that hands out at most `piece` bytes per read.
class PieceReader final : public base::Reader {
 public:
  PieceReader(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, piece_, data_.size() - off_});
    if (k > 0) std::memcpy(buf, data_.data() + off_, k);
    off_ += k;
    return k;
  }

 private:
  std::string_view data_;
  size_t piece_;
  size_t off_ = 0;
};

// Every part as "name|filename|content type|data", then the end or error.
std::vector<std::string> ReadParts(std::string_view body, const std::string& boundary,
                                   size_t piece, size_t chunk) {
  PieceReader src(body, piece);
  httpx::MultipartReader mr(src, boundary);
  std::vector<std::string> out;
  std::vector<char> buf(chunk);
  for (int parts = 0; parts < 10000; ++parts) {
    auto p = mr.NextPart();
    if (!p) {
      out.push_back("!" + p.error().Text());
      return out;
    }
    if (*p == nullptr) {
      out.push_back("end");
      return out;
    }
    httpx::MultipartPart* part = *p;
    std::string rec = part->name() + "|" + (part->hasFilename() ? part->filename() : "-") + "|" +
                      part->contentType() + "|";
    for (;;) {
      auto n = part->Read(buf.data(), buf.size());
      if (!n) {
        rec += "!" + n.error().Text();
        break;
      }
      if (*n == 0) break;
      rec.append(buf.data(), *n);
    }
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view ctype = nl == std::string_view::npos ? in : in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
  // Only the first line names the boundary; a media type parser gets it too.
  (void)httpx::ParseMediaParams(ctype);
  auto b = httpx::FormDataBoundary(ctype);
  const std::string boundary = b ? *b : "XbOuNdArY";
  // Every read costs the reader a buffer extension of its read size, so
  // long bodies are split into at most a few dozen pieces.
  size_t small = size == 0 ? 1 : 1 + data[0] % 13;
  if (body.size() > 256) small = body.size() / (1 + small) + 1;

  auto big = ReadParts(body, boundary, body.size() + 1, 64 * 1024);
  auto little = ReadParts(body, boundary, small, 1 + small % 7);
  if (big != little) {
    std::fprintf(stderr, "parts differ between large and small reads (%zu)\n", small);
    std::abort();
  }
  return 0;
}
