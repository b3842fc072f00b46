/*
 * Checks attachment records by writing them through the store and comparing whole records on
 * reading, so a column that is lost or changed by accident shows up. The update test keeps an
 * expected copy and changes it in step with each setter, which also proves that a setter leaves
 * the other columns alone. Raw SQL is used where the typed record would hide the stored value or
 * the number of rows.
 */
#include "core/chatsvr/store/store_fixture.h"

namespace store {
namespace {

model::StoredAttachment MakeAttachment(std::string id) {
  model::StoredAttachment a;
  a.ID = std::move(id);
  a.SessionID = "";
  a.Name = "photo.png";
  a.MIME = "application/octet-stream";
  a.Size = 12345;
  // Built from a.ID because id has been moved from by now; "a1" gives "/data/attachments/a1".
  a.Path = "/data/attachments/" + a.ID;
  a.IsImage = false;
  a.CreatedAt = 1700000000000;
  return a;
}

TEST_F(StoreTest, AttachmentRecords) {
  model::StoredAttachment a = MakeAttachment("a1");
  ASSERT_TRUE(st_->PutAttachment(a));
  EXPECT_EQ(st_->Attachment("a1").value(), a);

  // Same id: the record is replaced whole.
  model::StoredAttachment b = MakeAttachment("a1");
  // These fields differ from the first record, so a replacement that kept an old column would fail
  // the comparison.
  b.Name = "other.pdf";
  b.Path = "";
  b.IsImage = true;
  b.FileID = "file_1";
  b.FileUploadedAt = 5;
  ASSERT_TRUE(st_->PutAttachment(b));
  EXPECT_EQ(st_->Attachment("a1").value(), b);
  EXPECT_EQ(Int("select is_image from attachments where id='a1'"), 1);

  auto missing = st_->Attachment("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status(), 404);
  EXPECT_EQ(missing.error().code(), "ATTACHMENT_NOT_FOUND");
  EXPECT_EQ(missing.error().message(), "attachment not found");

  // Any non-zero image flag reads as true.
  Raw("update attachments set is_image=7 where id='a1'");
  EXPECT_TRUE(st_->Attachment("a1")->IsImage);
}

TEST_F(StoreTest, AttachmentUpdates) {
  ASSERT_TRUE(st_->PutAttachment(MakeAttachment("a1")));
  ASSERT_TRUE(st_->PutAttachment(MakeAttachment("a2")));
  model::StoredAttachment want = MakeAttachment("a1");

  ASSERT_TRUE(st_->SetAttachmentSessionID("a1", "s1"));
  want.SessionID = "s1";
  EXPECT_EQ(st_->Attachment("a1").value(), want);

  ASSERT_TRUE(st_->SetAttachmentImageMeta("a1", "image/png", true));
  want.MIME = "image/png";
  want.IsImage = true;
  EXPECT_EQ(st_->Attachment("a1").value(), want);
  // The flag must also go back to false, not only be set.
  ASSERT_TRUE(st_->SetAttachmentImageMeta("a1", "image/png", false));
  want.IsImage = false;
  EXPECT_EQ(st_->Attachment("a1").value(), want);

  ASSERT_TRUE(st_->SetAttachmentFileID("a1", "file_abc", 1700000000999));
  want.FileID = "file_abc";
  want.FileUploadedAt = 1700000000999;
  EXPECT_EQ(st_->Attachment("a1").value(), want);

  // The other record is untouched; updates of a missing id succeed silently.
  EXPECT_EQ(st_->Attachment("a2").value(), MakeAttachment("a2"));
  EXPECT_TRUE(st_->SetAttachmentSessionID("ghost", "s1"));
  EXPECT_TRUE(st_->SetAttachmentFileID("ghost", "f", 1));
  // Still only a1 and a2: the updates of "ghost" did not insert a row.
  EXPECT_EQ(Int("select count(*) from attachments"), 2);
}

}  // namespace
}  // namespace store
