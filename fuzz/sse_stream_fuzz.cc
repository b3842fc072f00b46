// The LLM client's event-stream side: the body of a streamed answer, read by
// SSEReader in pieces of every size and decoded by EventDecoder.
//
// Input: byte 0 picks the read-piece size; the rest is the response body.
// Besides crashes it checks that splitting the body into small reads gives
// the same events as reading it whole.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/vantrel/sse.h"

namespace {

// Every event data until the source ends, then the final error text.
std::vector<std::string> ReadEvents(std::string_view body, size_t piece) {
  size_t off = 0;
  vantrel::SSEReader r([&](char* buf, size_t n) -> base::Result<size_t> {
    size_t k = std::min({n, piece, body.size() - off});
    if (k > 0) std::memcpy(buf, body.data() + off, k);
    off += k;
    return k;
  });
  std::vector<std::string> out;
  // Every call either consumes input or ends the stream, so this ends.
  for (;;) {
    auto d = r.Next();
    if (!d) {
      out.push_back("!" + d.error().Text());
      return out;
    }
    out.push_back(std::move(*d));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Every read costs the reader a 64 KiB buffer extension, so long bodies
  // are split into at most a few dozen pieces.
  size_t piece = 1 + data[0] % 23;
  if (body.size() > 256) piece = body.size() / (1 + data[0] % 32) + 1;

  auto whole = ReadEvents(body, body.size() + 1);
  auto split = ReadEvents(body, piece);
  if (whole != split) {
    std::fprintf(stderr, "event data differs between whole and %zu-byte reads\n", piece);
    std::abort();
  }

  vantrel::EventDecoder dec;
  for (size_t i = 0; i + 1 < whole.size(); ++i) {
    auto step = dec.Decode(whole[i]);
    if (step.stop) break;
  }
  return 0;
}
