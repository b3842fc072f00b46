/*
 * Runs ZipWriter against sinks in memory. The first test builds an archive of four entries and
 * reads it back with testzip::Read, so a separate parser judges the bytes; the second gives a
 * streamed entry the wrong sizes and then uses a sink that stops accepting.
 */
#include "core/chatsvr/archive/zip_writer.h"

#include <gtest/gtest.h>

#include "core/chatsvr/archive/zip_test_reader.h"

namespace chatsvr {
namespace {

TEST(ZipWriter, WholeAndStreamedEntriesReadBackExactly) {
  std::string out;
  size_t pieces = 0;
  ZipWriter zip([&](std::string_view b) {
    out.append(b);
    ++pieces;
    return true;
  });
  const std::string text(5000, 'a');             // deflates well
  const std::string tiny = "{}";                 // stays stored
  std::string binary;                            // does not deflate
  // The unsigned product wraps and scatters the bits, yet gives the same bytes on each run.
  for (int i = 0; i < 70000; ++i) binary += static_cast<char>((i * 2654435761u) >> 13);
  ASSERT_TRUE(zip.AddWhole("manifest.json", tiny, 1700000000000));
  ASSERT_TRUE(zip.AddWhole("sessions/文档.json", text, 1700000000000));
  ASSERT_TRUE(zip.Begin("attachments/x", binary.size(), 1700000000000));
  // 70000 bytes make 18 pieces, the last of 368 bytes, which alone lifts the sink's call count
  // above 10.
  for (size_t i = 0; i < binary.size(); i += 4096) {
    ASSERT_TRUE(zip.Write(std::string_view(binary).substr(i, 4096)));
  }
  ASSERT_TRUE(zip.End());
  // No Write at all is valid for a declared size of 0, and time 0 takes the branch for dates
  // before 1980.
  ASSERT_TRUE(zip.Begin("attachments/empty", 0, 0));
  ASSERT_TRUE(zip.End());
  ASSERT_TRUE(zip.Finish());
  EXPECT_EQ(zip.written(), out.size());
  EXPECT_GT(pieces, 10u);  // written as it went, not at the end

  auto got = testzip::Read(out);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].data, tiny);
  EXPECT_EQ((*got)[0].method, 0);
  EXPECT_EQ((*got)[1].name, "sessions/文档.json");
  EXPECT_EQ((*got)[1].method, 8);
  EXPECT_EQ((*got)[1].data, text);
  EXPECT_EQ((*got)[2].data, binary);
  EXPECT_EQ((*got)[2].flags & 8, 8);
  EXPECT_EQ((*got)[3].data, "");
  for (const auto& e : *got) EXPECT_EQ(e.flags & 0x800, 0x800) << e.name;
}

TEST(ZipWriter, StreamedEntryMustMatchItsDeclaredSizeAndAGoneSinkStopsAll) {
  std::string out;
  ZipWriter zip([&](std::string_view b) {
    out.append(b);
    return true;
  });
  ASSERT_TRUE(zip.Begin("a", 3, 0));
  // Four bytes exceed the declared three, so none of them count; the two written next leave the
  // entry one short.
  EXPECT_FALSE(zip.Write("abcd"));
  ASSERT_TRUE(zip.Write("ab"));
  EXPECT_FALSE(zip.End());  // shrank

  int calls = 0;
  // The two accepted calls are the header and data of "a". The header of "b" is the third and is
  // refused; later operations fail without reaching the sink.
  ZipWriter gone([&](std::string_view) { return ++calls <= 2; });
  ASSERT_TRUE(gone.AddWhole("a", "x", 0));
  EXPECT_FALSE(gone.AddWhole("b", "y", 0));
  EXPECT_FALSE(gone.AddWhole("c", "z", 0));
  EXPECT_FALSE(gone.Finish());
  EXPECT_EQ(calls, 3);  // nothing tried after the refusal
}

}  // namespace
}  // namespace chatsvr
