/*
 * Compares each frame from DeltaEncoder, byte for byte, with what a Hub delivers for the same
 * event object. One encoder, hub and queue serve the whole table, so each broadcast is popped
 * before the next case starts.
 */
#include "core/chatsvr/hub/delta.h"

#include <gtest/gtest.h>

namespace hub {
namespace {

// The encoder's bytes are those Broadcast makes of the same event object.
TEST(DeltaEncoderTest, SameBytesAsTheEncodedObject) {
  struct Case {
    std::string name;
    int index;
    std::string kind, text;
  };
  // The texts with control characters or a NUL give their length, because a plain literal would
  // end at the first NUL: "a\0b" would become "a".
  const Case cases[] = {
      {"plain token", 0, "text", "Hello"},
      {"empty text", 3, "thinking", ""},
      {"quotes, backslash, line ends, tab", 12, "text", "a \"q\" \\ b\r\nc\td"},
      {"control characters and DEL", 1, "text", std::string("\x01\x08\x0c\x1f\x7f", 5)},
      {"a NUL byte", 2, "text", std::string("a\0b", 3)},
      {"multi-byte text", 7, "thinking", "中文 ✓ 😀"},
      {"invalid UTF-8", 4, "text", "caf\xe9 \xff\xfe ok \xe4\xb8"},
      {"large index", 2147483647, "text", "x"},
  };
  const std::string sid = "01JABCDEFGHJKMNPQRSTVWXYZ0", tid = "01JABCDEFGHJKMNPQRSTVWXYZ1";
  DeltaEncoder enc(sid, tid);
  Hub h;
  auto q = h.Subscribe();
  for (const auto& c : cases) {
    h.Broadcast({{"type", "delta"},
                 {"sessionId", sid},
                 {"turnId", tid},
                 {"index", c.index},
                 {"kind", c.kind},
                 {"text", c.text}});
    Frame want;
    // Broadcast pushes on this thread, so the item is already queued and a deadline of now is
    // enough.
    ASSERT_EQ(q->Pop(&want, base::Context::Background(), base::Clock::now()),
              base::PopStatus::kItem)
        << c.name;
    Frame got = enc.Encode(c.index, c.kind, c.text);
    ASSERT_NE(got, nullptr) << c.name;
    EXPECT_EQ(*got, *want) << c.name;
  }
}

}  // namespace
}  // namespace hub
