// The pending records on a real store: what each write leaves for the next
// start, the batch's merge rules, and records the store reads in its own
// transactions (a pull refused while a delete waits).
#include "core/chatsvr/state/sync_journal.h"

#include <gtest/gtest.h>

#include "core/chatsvr/store/store_fixture.h"

namespace chatsvr {
namespace {

using Strings = std::vector<std::string>;

class SyncJournalTest : public store::StoreTest {};

TEST_F(SyncJournalTest, RecordsSurviveAReopen) {
  {
    SyncJournal j(*st_);
    ASSERT_TRUE(j.RecordCreate("A"));
    ASSERT_TRUE(j.RecordTitle("A", "new title"));
    ASSERT_TRUE(j.RecordTitle("B", "b"));
    ASSERT_TRUE(j.RecordDelete("C"));
    ASSERT_TRUE(j.AddToBatch({"D", "E"}));
  }
  st_.reset();
  auto st = store::OpenStore(dir_);
  ASSERT_TRUE(st);
  st_ = std::move(*st);
  SyncJournal j(*st_);
  EXPECT_TRUE(j.CreatePending("A"));
  EXPECT_FALSE(j.CreatePending("B"));
  EXPECT_EQ(j.TitleIDs(), (Strings{"A", "B"}));
  EXPECT_EQ(j.DeleteIDs(), Strings{"C"});
  EXPECT_EQ(j.BatchIDs(), (Strings{"D", "E"}));
  for (const char* id : {"C", "D", "E"}) EXPECT_TRUE(j.DeletePending(id)) << id;
  EXPECT_FALSE(j.DeletePending("A"));
  EXPECT_TRUE(j.SingleDeletePending("C"));
  EXPECT_FALSE(j.SingleDeletePending("D"));

  // A title record is removed only while it still holds the pushed title.
  j.ClearTitleIf("A", "old title");
  EXPECT_TRUE(j.TitlePending("A"));
  j.ClearTitleIf("A", "new title");
  EXPECT_FALSE(j.TitlePending("A"));
  j.ClearCreate("A");
  j.ClearDelete("C");
  EXPECT_FALSE(j.CreatePending("A"));
  EXPECT_TRUE(j.DeleteIDs().empty());
}

TEST_F(SyncJournalTest, BatchMerges) {
  SyncJournal j(*st_);
  ASSERT_TRUE(j.AddToBatch({"A", "", "B", "A"}));
  ASSERT_TRUE(j.AddToBatch({"B", "C"}));
  EXPECT_EQ(j.BatchIDs(), (Strings{"A", "B", "C"}));
  ASSERT_TRUE(j.RemoveFromBatch({"B", "unknown"}));
  EXPECT_EQ(j.BatchIDs(), (Strings{"A", "C"}));
  ASSERT_TRUE(j.RemoveFromBatch({"A", "C"}));
  EXPECT_TRUE(j.BatchIDs().empty());
  EXPECT_EQ(st_->KV("pending_delete_batch").value_or("x"), "") << "an empty batch leaves no record";

  // A record that does not decode names nothing, and the next add replaces it.
  ASSERT_TRUE(st_->SetKV("pending_delete_batch", "{not json"));
  EXPECT_TRUE(j.BatchIDs().empty());
  EXPECT_FALSE(j.DeletePending("A"));
  ASSERT_TRUE(j.AddToBatch({"Z"}));
  EXPECT_EQ(j.BatchIDs(), Strings{"Z"});
}

// The store refuses a pull of a session whose delete waits, reading the same
// records the journal writes.
TEST_F(SyncJournalTest, StoreReadsTheRecords) {
  SyncJournal j(*st_);
  store::Store::Pull p;
  p.Session = MakeSession("S");
  p.Session.SyncState = "synced";
  ASSERT_TRUE(j.AddToBatch({"S"}));
  auto refused = st_->ApplyPull(p);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->refused);
  ASSERT_TRUE(j.RemoveFromBatch({"S"}));
  ASSERT_TRUE(j.RecordDelete("S"));
  EXPECT_TRUE(st_->ApplyPull(p)->refused);
  j.ClearDelete("S");
  auto applied = st_->ApplyPull(p);
  ASSERT_TRUE(applied);
  EXPECT_FALSE(applied->refused);
  EXPECT_TRUE(st_->Session("S"));
}

}  // namespace
}  // namespace chatsvr
