// The decoders of stored records: the JSON kept in the database (questions,
// answers with their blocks, sessions, turns, attachments, usage).
//
// Input: byte 0 picks the record type; the rest is its JSON text. Besides
// crashes it checks that a record that decodes survives a round trip:
// encoding it and decoding the result gives the same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/model/records.h"

namespace {

template <typename T>
void RoundTrip(std::string_view text) {
  auto r = model::Decode<T>(text);
  if (!r) return;
  const std::string again = model::ToJSON(*r).dump();
  auto r2 = model::Decode<T>(again);
  if (!r2 || !(*r2 == *r)) {
    std::fprintf(stderr, "record changed in a round trip: %s\n", again.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0: RoundTrip<model::Answer>(text); break;
    case 1: RoundTrip<model::Q>(text); break;
    case 2: RoundTrip<model::Turn>(text); break;
    case 3: RoundTrip<model::Session>(text); break;
    case 4: RoundTrip<model::Attachment>(text); break;
    case 5: RoundTrip<model::Usage>(text); break;
    case 6: RoundTrip<std::vector<model::Block>>(text); break;
  }
  return 0;
}
