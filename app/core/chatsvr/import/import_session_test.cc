/*
 * Posts import documents to a running app over HTTP and then checks what they left behind, through
 * the app's own services, raw SQL counts and the attachment folder. The cases cover a branched
 * conversation, refused input, attachments that are adopted, duplicated or unknown, and a store
 * error in the middle of an import. The replies show no push here: synced is false and there is no
 * warning. Attachments are uploaded before the import that names them, because a document carries
 * only their ids and metadata.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/chatsvr/core/app_fixture.h"
#include "core/chatsvr/engine/turn_tree.h"
#include "core/model/id.h"
#include "testsupport/bytes_reader.h"

namespace chatsvr {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using testsupport::BytesReader;

// Reads through stream buffer iterators, which skip no whitespace. A file that can't be opened
// gives "", so comparing with the expected bytes also proves that the file is there.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A null parent makes a root message. The keys in extra are merged last, so they add to the four
// defaults or replace them.
json Msg(std::string id, std::string role, json parent, json extra = json::object()) {
  json m = {{"id", id}, {"role", role}, {"parentId", parent}, {"createdAt", 1000}};
  m.update(extra);
  return m;
}

class ImportTest : public AppFixture {
 protected:
  // The message after EXPECT_TRUE is evaluated only when the check fails, so r.error() is not
  // touched on success. After a failed request the caller gets an empty response and the test goes
  // on, already marked as failed.
  testsupport::HttpResponse Post(const std::string& body) {
    auto c = Client();
    auto r = c.Do("POST", "/api/sessions/import",
                  {{"Authorization", "Bearer " + app_->token()}, {"Content-Type", "application/json"}},
                  body, std::chrono::seconds(60));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : testsupport::HttpResponse{};
  }
  // The 0 returned for a failed read can't pass for an empty store, since the EXPECT has failed
  // the test by then.
  size_t SessionCount() {
    auto all = app_->db().Sessions();
    EXPECT_TRUE(all);
    return all ? all->size() : 0;
  }
  // Saves through the app's attachment service, then reads the record back from the store, because
  // the tests need its Path and SessionID. An empty sessionID leaves the upload unclaimed, which
  // is what lets an import adopt it.
  model::StoredAttachment Upload(const std::string& sessionID, const std::string& name,
                                 const std::string& mime, const std::string& bytes) {
    BytesReader r(bytes);
    auto a = app_->attachments().Save(sessionID, name, mime, r, static_cast<int64_t>(bytes.size()));
    EXPECT_TRUE(a) << a.error().Text();
    auto rec = app_->db().Attachment(a->ID);
    EXPECT_TRUE(rec);
    return *rec;
  }
  // Starts at -1 so that a query giving no row is not taken for a count of zero.
  int64_t Count(const std::string& sql) {
    int64_t n = -1;
    auto r = app_->db().db().QueryRow(sql, {}, [&](const xdb::Row& row) -> base::Result<void> {
      n = row.Int(0);
      return {};
    });
    EXPECT_TRUE(r) << r.error().Text();
    return n;
  }
};

// The question u1 has two replies, and each becomes a turn of its own. With the unanswered u2
// below a1 that makes three turns, while the path through the selected a1 holds two: u1 with a1,
// then u2.
TEST_F(ImportTest, ImportsBranchesSelectionsAndTitle) {
  json doc = {{"title", "  Trip plans \n"},
              {"createdAt", 0},
              {"updatedAt", 1e300},
              {"messages",
               {Msg("u1", "user", nullptr, {{"content", "Where to?"}, {"selectedChildId", "a1"}}),
                Msg("a1", "assistant", "u1",
                    {{"blocks", {{{"type", "text"}, {"text", "Lisbon"}, {"x-extra", {1, 2}}}}},
                     {"status", "FINISHED"}}),
                Msg("a2", "assistant", "u1", {{"blocks", nullptr}, {"status", "stopped"}}),
                Msg("u2", "user", "a1", {{"content", "When?"}})}}};
  // Taken before the request, so a session time that falls back to the import's clock can't be
  // smaller. The createdAt of 0 is below 1 and falls back this way.
  const int64_t before = model::NowMS();
  auto res = Post(doc.dump());
  ASSERT_EQ(res.status, 200) << res.body;
  json out = json::parse(res.body);
  EXPECT_EQ(out["synced"], false);
  EXPECT_FALSE(out.contains("warning"));
  const std::string id = out["session"]["id"];
  EXPECT_EQ(out["session"]["title"], "Trip plans");
  EXPECT_EQ(out["session"]["syncState"], "local");
  EXPECT_EQ(out["session"]["ownerDeviceId"], app_->deviceID());
  EXPECT_GE(out["session"]["createdAt"].get<int64_t>(), before);
  EXPECT_GE(out["session"]["updatedAt"].get<int64_t>(), before);  // 1e300 counts as missing

  auto d = app_->sessions().Detail(id);
  ASSERT_TRUE(d) << d.error().Text();
  ASSERT_EQ(d->Turns.size(), 3u);
  ASSERT_EQ(d->Path.size(), 2u);
  // The first turn is found by its id from Path, so the check doesn't depend on the order of
  // Turns.
  const model::Turn* first = nullptr;
  for (const auto& t : d->Turns) {
    if (t.ID == d->Path[0]) first = &t;
  }
  ASSERT_NE(first, nullptr);
  // The document's FINISHED is stored as done, and its stopped, checked below, as aborted.
  EXPECT_EQ(first->Answer->Status, "done");
  EXPECT_EQ(first->Answer->Blocks.at(0)["x-extra"], json({1, 2}));  // kept as given
  int aborted = 0;
  for (const auto& t : d->Turns) {
    if (t.Answer && t.Answer->Status == "aborted") {
      aborted++;
      // The null blocks of a2 become an empty list and are not an error.
      EXPECT_TRUE(t.Answer->Blocks.empty());
    }
  }
  EXPECT_EQ(aborted, 1);
  auto sync = app_->db().AnswerState(d->Path[0]);
  ASSERT_TRUE(sync);
  // Two dereferences: the lookup's result, then the optional state inside it.
  EXPECT_EQ(**sync, "local");

  // The same document again: a second, independent session.
  auto again = Post(doc.dump());
  ASSERT_EQ(again.status, 200);
  // The document names no source id, so nothing links it to the first import.
  EXPECT_NE(json::parse(again.body)["session"]["id"], id);
  EXPECT_EQ(SessionCount(), 2u);

  // A blank title gets the default one.
  doc["title"] = " \t";
  auto blank = Post(doc.dump());
  ASSERT_EQ(blank.status, 200);
  EXPECT_EQ(json::parse(blank.body)["session"]["title"], "导入的对话");
}

// The rows share one app, and the counts after the loop cover them all, so a single row that
// stored something fails the test.
TEST_F(ImportTest, BadInputStoresNothing) {
  // 4 << 20 is 4,194,304, so as many opening as closing brackets make 8 MiB of well-formed JSON.
  // The row expects the nesting message, so the body has to be read in full and then refused by
  // the parser.
  const std::string deepArray = std::string(4 << 20, '[') + std::string(4 << 20, ']');
  json deepBlock = json::object();
  // Each pass wraps the block once more, which gives 200 objects around an empty one. This JSON is
  // well formed too, and only its depth is wrong.
  for (int i = 0; i < 200; ++i) deepBlock = json{{"k", deepBlock}};
  json deepDoc = {{"messages",
                   {Msg("u1", "user", nullptr),
                    Msg("a1", "assistant", "u1", {{"blocks", {{{"type", "text"}, {"n", deepBlock}}}}})}}};
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string code;
    // Only the start of the message is compared, so a row can leave out the parser's own wording
    // after "invalid json: ".
    std::string messageStart;
  };
  const std::vector<Case> cases = {
      {"no messages", R"({"title":"x","messages":[]})", 400, "EMPTY_IMPORT",
       "archive contains no messages"},
      {"no user message", json{{"messages", {Msg("a1", "assistant", nullptr)}}}.dump(), 400,
       "EMPTY_IMPORT", "archive contains no user messages"},
      {"not json", "{\"messages\": [", 400, "BAD_REQUEST", "invalid json: "},
      {"an 8 MiB deep array", deepArray, 400, "BAD_REQUEST", "invalid json: nesting deeper"},
      {"a deeply nested block", deepDoc.dump(), 400, "BAD_REQUEST", "invalid json: nesting deeper"},
      {"a lone surrogate", R"({"messages":[{"id":"u","role":"user","content":"\ud800"}]})", 400,
       "BAD_REQUEST", "invalid json: "},
      {"a member of the wrong type", R"({"messages":[{"id":"u","role":"user","parentId":7}]})",
       400, "BAD_REQUEST", "invalid json: cannot decode number into messages[0].parentId"},
      {"blocks that are not objects",
       R"({"messages":[{"id":"u","role":"user"},{"id":"a","role":"assistant","parentId":"u","blocks":["x"]}]})",
       400, "BAD_REQUEST", "invalid json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Post(c.body);
    EXPECT_EQ(res.status, c.status) << res.body.substr(0, 300);
    // Parsing with exceptions off gives a discarded value for a reply that isn't JSON. The
    // is_object check then fails with the body shown, where a throw would hide it.
    json err = json::parse(res.body, nullptr, false);
    ASSERT_TRUE(err.is_object()) << res.body.substr(0, 300);
    EXPECT_EQ(err["error"]["code"], c.code);
    EXPECT_TRUE(err["error"]["message"].get<std::string>().starts_with(c.messageStart))
        << err["error"]["message"];
  }
  EXPECT_EQ(SessionCount(), 0u);
  EXPECT_EQ(Count("select count(*) from turns"), 0);
  EXPECT_EQ(Count("select count(*) from attachments"), 0);
}

TEST_F(ImportTest, AttachmentsAreAdoptedOrGivenTheirOwnRecord) {
  // Uploaded for the import (no session), another session's, and an image
  // stored with a neutral type.
  model::StoredAttachment loose = Upload("", "notes.txt", "text/plain", "loose bytes");
  auto other = app_->sessions().Create("other");
  ASSERT_TRUE(other);
  model::StoredAttachment owned = Upload(other->ID, "chart.png", "image/png", "owned bytes");
  model::StoredAttachment photo = Upload("", "photo.bin", "application/octet-stream", "img");

  // In order: an unclaimed upload, another session's record with spaces around its id, an
  // unclaimed upload now marked as an image, an id not in the store, and two files without an id.
  // The checks below use these positions, 0 to 5.
  json files = {{{"id", loose.ID}, {"name", "ignored"}},
                {{"id", " " + owned.ID + " "}},
                {{"id", photo.ID}, {"isImage", true}},
                {{"id", "unknown-id"}, {"name", ""}, {"size", 12}},
                {{"name", "scan.pdf"}},
                {{"name", "pic"}, {"mime", "image/webp"}}};
  // Two replies to one question give two turns with the same question, so the attachments must be
  // resolved once and shared.
  json doc = {{"messages", {Msg("u1", "user", nullptr, {{"content", "see"}, {"files", files}}),
                            Msg("a1", "assistant", "u1"), Msg("a2", "assistant", "u1")}}};
  auto res = Post(doc.dump());
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string sid = json::parse(res.body)["session"]["id"];
  auto turns = app_->db().Turns(sid);
  ASSERT_TRUE(turns);
  ASSERT_EQ(turns->size(), 2u);
  const auto& atts = (*turns)[0].Q.Attachments;
  ASSERT_EQ(atts.size(), 6u);
  EXPECT_EQ((*turns)[1].Q.Attachments, atts);  // one set of records for both replies

  // Adopted: same record, now this session's.
  EXPECT_EQ(atts[0].ID, loose.ID);
  // The stored record's name wins over the one in the document.
  EXPECT_EQ(atts[0].Name, "notes.txt");
  EXPECT_EQ(app_->db().Attachment(loose.ID)->SessionID, sid);

  // Another session's: that record is untouched; this session has its own
  // record over the same bytes.
  EXPECT_NE(atts[1].ID, owned.ID);
  EXPECT_EQ(atts[1].Name, "chart.png");
  EXPECT_EQ(app_->db().Attachment(owned.ID)->SessionID, other->ID);
  auto copy = app_->db().Attachment(atts[1].ID);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->SessionID, sid);
  // The paths differ although the bytes match: the file has a second name in the attachment
  // folder, by hard link or by copy, which each session can remove on its own.
  EXPECT_NE(copy->Path, owned.Path);
  EXPECT_EQ(ReadBytes(copy->Path), "owned bytes");

  // The image fix-up.
  EXPECT_EQ(atts[2].ID, photo.ID);
  EXPECT_TRUE(atts[2].IsImage);
  // The document gives no type and .bin doesn't name an image type, so the last fallback,
  // image/png, applies.
  EXPECT_EQ(atts[2].MIME, "image/png");

  // Not on this device: records without bytes.
  EXPECT_EQ(atts[3].Name, "attachment");
  // The blank name became "attachment", which has no extension to take a type from, so the neutral
  // type is used. scan.pdf below does get its type from the extension.
  EXPECT_EQ(atts[3].MIME, "application/octet-stream");
  EXPECT_EQ(atts[3].Size, 12);
  EXPECT_EQ(app_->db().Attachment(atts[3].ID)->Path, "");
  EXPECT_EQ(atts[4].MIME, "application/pdf");
  // The isImage flag is absent here; the image/ type alone sets it.
  EXPECT_TRUE(atts[5].IsImage);

  // Deleting the other session leaves this session's copy readable, and the
  // other way round.
  ASSERT_TRUE(app_->sessions().Delete(other->ID));
  EXPECT_FALSE(fs::exists(owned.Path));
  EXPECT_EQ(ReadBytes(copy->Path), "owned bytes");
  ASSERT_TRUE(app_->sessions().Delete(sid));
  EXPECT_FALSE(fs::exists(copy->Path));
}

// A rollback undoes rows but not files, so Import has to unlink the copies it made itself. The
// test therefore checks both the tables and the attachment folder.
TEST_F(ImportTest, StoreErrorRollsBackEverything) {
  model::StoredAttachment loose = Upload("", "a.txt", "text/plain", "loose");
  auto other = app_->sessions().Create("other");
  ASSERT_TRUE(other);
  model::StoredAttachment owned = Upload(other->ID, "b.txt", "text/plain", "owned");
  // The trigger refuses any answer whose JSON contains boom, which makes the store fail inside the
  // import's transaction on a document that is valid in itself.
  ASSERT_TRUE(app_->db().db().Exec(
      "create trigger fail_boom before insert on answers when new.a_json like '%boom%' "
      "begin select raise(abort, 'answer refused'); end"));
  // The baselines are taken after the setup, which has already stored a session, two attachments
  // and their files. Turns and selections have none yet, so they are compared with 0.
  const int64_t sessionsBefore = Count("select count(*) from sessions");
  const int64_t attachmentsBefore = Count("select count(*) from attachments");
  const auto filesBefore = std::distance(fs::directory_iterator(app_->attachments().Folder()),
                                         fs::directory_iterator());

  // One question names both uploads, so adopting a record and copying a file are both part of the
  // import that fails. The answer "fine" passes the trigger and "boom" does not.
  json doc = {{"messages",
               {Msg("u1", "user", nullptr, {{"files", {{{"id", loose.ID}}, {{"id", owned.ID}}}}}),
                Msg("a1", "assistant", "u1", {{"blocks", {{{"type", "text"}, {"text", "fine"}}}}}),
                Msg("u2", "user", "a1"),
                Msg("a2", "assistant", "u2", {{"blocks", {{{"type", "text"}, {"text", "boom"}}}}})}}};
  auto res = Post(doc.dump());
  EXPECT_EQ(res.status, 500) << res.body;
  EXPECT_EQ(json::parse(res.body)["error"]["code"], "INTERNAL");
  // The trigger's own text reaches the client inside the INTERNAL error, which shows that this
  // refusal, and not some other fault, stopped the import.
  EXPECT_NE(res.body.find("answer refused"), std::string::npos);

  EXPECT_EQ(Count("select count(*) from sessions"), sessionsBefore);
  EXPECT_EQ(Count("select count(*) from turns"), 0);
  EXPECT_EQ(Count("select count(*) from selections"), 0);
  EXPECT_EQ(Count("select count(*) from attachments"), attachmentsBefore);
  EXPECT_EQ(app_->db().Attachment(loose.ID)->SessionID, "");  // adoption undone
  EXPECT_EQ(std::distance(fs::directory_iterator(app_->attachments().Folder()),
                          fs::directory_iterator()),
            filesBefore);  // the linked copy is gone
}

}  // namespace
}  // namespace chatsvr
