// The sync service's event stream: a body split into messages by
// EventStreamParser in pieces of every size, each message decoded by
// DecodeStreamMessage.
//
// Input: byte 0 picks the piece size; the rest is the stream body. Besides
// crashes it checks that small pieces give the same messages as the whole
// body, and that no delivered message passes the data limit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/chatsvr/sync/sessionsvr/event_stream.h"

namespace {

using sessionsvr::EventStreamParser;

std::vector<std::string> Messages(std::string_view body, size_t piece) {
  EventStreamParser p;
  std::vector<std::string> out;
  for (size_t at = 0; at < body.size(); at += piece) {
    p.Feed(body.substr(at, piece), [&](std::string d) {
      out.push_back(std::move(d));
      return true;
    });
  }
  out.push_back("dropped " + std::to_string(p.dropped()));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t piece = 1 + data[0] % 17;
  if (body.size() > 4096) piece = body.size() / (1 + data[0] % 16) + 1;

  auto whole = Messages(body, body.size() + 1);
  auto split = Messages(body, piece);
  if (whole != split) {
    std::fprintf(stderr, "messages differ between whole and %zu-byte pieces\n", piece);
    std::abort();
  }
  for (size_t i = 0; i + 1 < whole.size(); ++i) {
    if (whole[i].size() > EventStreamParser::kDataLimit) {
      std::fprintf(stderr, "message of %zu bytes delivered\n", whole[i].size());
      std::abort();
    }
    (void)sessionsvr::DecodeStreamMessage(whole[i]);
  }
  return 0;
}
