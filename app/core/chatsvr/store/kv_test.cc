/*
 * Pins down the key-value operations that other code builds its records on: reading absent keys,
 * overwriting, deleting and listing by prefix. The last test closes the store and expects the
 * operations it calls to report the closed state instead of touching the database. Row counts are
 * read with SQL where the value alone cannot show whether a row exists.
 */
#include <algorithm>

#include "core/chatsvr/store/store_fixture.h"

namespace store {
namespace {

TEST_F(StoreTest, KeyValueSemantics) {
  auto missing = st_->KV("never_written");
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_EQ(*missing, "");

  ASSERT_TRUE(st_->SetKV("model", "a"));
  ASSERT_TRUE(st_->SetKV("model", "b"));
  EXPECT_EQ(st_->KV("model").value(), "b");
  EXPECT_EQ(Int("select count(*) from kv where k='model'"), 1);

  ASSERT_TRUE(st_->SetKV("empty", ""));
  EXPECT_EQ(st_->KV("empty").value(), "");
  // KV gives "" for a missing key too, so only the count shows that the empty value was really
  // stored.
  EXPECT_EQ(Int("select count(*) from kv where k='empty'"), 1);

  ASSERT_TRUE(st_->DeleteKV("model"));
  EXPECT_EQ(st_->KV("model").value(), "");
  ASSERT_TRUE(st_->DeleteKV("model"));  // already gone: no error
  ASSERT_TRUE(st_->DeleteKV("never_written"));
}

TEST_F(StoreTest, KVKeysByPrefix) {
  // The keys include near misses: "pending_title" and "pending_titles" lack the colon and must not
  // match "pending_title:". "b" is written before "a" so that the expected order cannot come from
  // insertion.
  for (const char* k : {"pending_title:b", "pending_delete:x", "pending_title:a", "pending_titles",
                        "pending_title", "pending_delete_batch", "other"}) {
    ASSERT_TRUE(st_->SetKV(k, "v"));
  }
  struct Case {
    const char* prefix;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"pending_title:", {"pending_title:a", "pending_title:b"}},
      {"pending_delete:", {"pending_delete:x"}},
      {"pending_delete", {"pending_delete:x", "pending_delete_batch"}},
      {"nothing:", {}},
  };
  for (const auto& c : cases) {
    auto keys = st_->KVKeys(c.prefix);
    ASSERT_TRUE(keys) << keys.error().Text();
    EXPECT_EQ(*keys, c.want) << c.prefix;
  }
  auto all = st_->KVKeys("");
  ASSERT_TRUE(all);
  // Seven keys from the loop above plus the two the store keeps itself.
  EXPECT_EQ(all->size(), 9u);  // with schema_version and search_index_version
  EXPECT_TRUE(std::is_sorted(all->begin(), all->end()));

  // The match is LIKE: "_" is any one character and ASCII case is ignored.
  ASSERT_TRUE(st_->SetKV("PENDING_TITLE:c", "v"));
  ASSERT_TRUE(st_->SetKV("pending-title:d", "v"));
  // The order is by bytes even though the match ignores case: "P" sorts before "p", and "-" before
  // "_".
  EXPECT_EQ(st_->KVKeys("pending_title:").value(),
            (std::vector<std::string>{"PENDING_TITLE:c", "pending-title:d", "pending_title:a",
                                      "pending_title:b"}));
}

TEST_F(StoreTest, ClosedStoreFailsEveryOperation) {
  ASSERT_TRUE(st_->CreateSession(MakeSession("s1")));
  EXPECT_FALSE(st_->Closed());
  ASSERT_TRUE(st_->Close());
  EXPECT_TRUE(st_->Closed());
  // Closing a second time succeeds as well.
  ASSERT_TRUE(st_->Close());

  const std::string closed(xdb::kClosedText);
  // A success becomes "<ok>", so an operation that still works after the close fails the
  // comparison with a readable text.
  auto text = [](const auto& r) { return r ? std::string("<ok>") : r.error().Text(); };
  EXPECT_EQ(text(st_->KV("k")), closed);
  EXPECT_EQ(text(st_->SetKV("k", "v")), closed);
  EXPECT_EQ(text(st_->KVKeys("")), closed);
  // s1 was stored before the close, so this error cannot come from a missing session.
  EXPECT_EQ(text(st_->Session("s1")), closed);
  EXPECT_EQ(text(st_->Sessions()), closed);
  EXPECT_EQ(text(st_->CreateSession(MakeSession("s2"))), closed);
  EXPECT_EQ(text(st_->Turns("s1")), closed);
  EXPECT_EQ(text(st_->PutAnswer("t", "local", MakeAnswer(1))), closed);
  EXPECT_EQ(text(st_->DeleteSessionWithAttachments("s1")), closed);
  EXPECT_EQ(text(st_->Attachment("a")), closed);
  // LocalOutput has no error to return here; a closed store looks like nothing found.
  EXPECT_FALSE(st_->LocalOutput("t").found);
}

}  // namespace
}  // namespace store
