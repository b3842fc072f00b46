#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/chatsvr/store/store.h"
#include "core/chatsvr/sync/sessionsvr/sync.h"
#include "core/chatsvr/sync/sync_fixture.h"
#include "core/model/id.h"
#include "testsupport/fake_sync.h"
#include "testsupport/sync_backend.h"

namespace chatsvr {
namespace {

using nlohmann::json;
using testsupport::FakeSync;
using testsupport::SyncBackend;
using testsupport::SyncFault;
const base::Context bg = base::Context::Background();

std::string Form(const std::string& name, const std::string& bytes, const std::string& sessionID = "") {
  std::string f;
  if (!sessionID.empty()) {
    f += "--B\r\nContent-Disposition: form-data; name=\"sessionId\"\r\n\r\n" + sessionID + "\r\n";
  }
  f += "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--B--\r\n";
  return f;
}

class AttachmentTransferTest : public SyncFixture, public testing::WithParamInterface<SyncBackend> {
 protected:
  void SetUp() override {
    StartSyncService(GetParam(), "/svc");
    AppFixture::SetUp();
    Pair(port_of_app());
  }
  int port_of_app() { return app_->port(); }
  // Pairs the app listening on port with the fake service.
  void Pair(int port) {
    auto c = testsupport::HttpClient::Connect(port);
    ASSERT_TRUE(c);
    const std::string token = port == app_->port() ? app_->token() : other_->token();
    auto r = c->Do("POST", "/api/server/login",
                   {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                   json{{"url", svc.base_url()}, {"password", svc.password()}}.dump());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }
  // Uploads bytes as a new attachment of this device; its id.
  std::string Upload(const std::string& name, const std::string& bytes, const std::string& sid = "") {
    auto r = DoAuth("POST", "/api/attachments", {{"Content-Type", "multipart/form-data; boundary=B"}},
                    Form(name, bytes, sid));
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body)["id"];
  }
  // A question in session sid (made when missing) that names the ids: only
  // bytes a question here names are fetched from the service.
  void NameInQuestion(App& app, const std::string& sid, const std::vector<std::string>& ids) {
    if (!app.db().Session(sid)) {
      model::Session s;
      s.ID = sid;
      s.OwnerID = app.deviceID();
      s.SyncState = "local";
      s.CreatedAt = s.UpdatedAt = model::NowMS();
      ASSERT_TRUE(app.db().CreateSession(s));
    }
    model::Turn t;
    t.ID = model::NewID();
    t.SessionID = sid;
    t.ParentTurnID = "0";
    t.Q.Text = "see the files";
    for (const std::string& id : ids) {
      model::Attachment a;
      a.ID = id;
      a.Name = id + ".bin";
      t.Q.Attachments.push_back(a);
    }
    t.CreatedAt = model::NowMS();
    ASSERT_TRUE(app.db().AddTurn(t));
  }

  model::Attachment Shared(const std::string& id) {
    auto rec = app_->db().Attachment(id);
    EXPECT_TRUE(rec) << id;
    model::Attachment a;
    a.ID = id;
    a.Name = rec->Name;
    a.MIME = rec->MIME;
    a.Size = rec->Size;
    return a;
  }
  std::vector<std::string> AttachmentFiles() {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(app_->attachments().Folder())) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }
  std::unique_ptr<App> other_;
};

TEST_P(AttachmentTransferTest, UploadsOnlyWhatTheServiceLacks) {
  const std::string mine = Upload("a.txt", "mine");
  // The service has this one: its missing local file is never read.
  const std::string theirs = Upload("b.txt", "theirs");
  svc.PutAttachmentBytes(theirs, "b.txt", "text/plain", "theirs");
  std::filesystem::remove(app_->db().Attachment(theirs)->Path);
  // Imported without bytes: nothing to upload.
  model::StoredAttachment ghost;
  ghost.ID = "GHOST";
  ghost.Name = "g.png";
  ASSERT_TRUE(app_->db().PutAttachment(ghost));

  auto r = app_->replicator().ensureRemoteAttachments(bg, "S1", {Shared(mine), Shared(theirs), Shared("GHOST")});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(svc.AttachmentBytes(mine), "mine");
  // The bytes went in the form the service asked for.
  int sent = 0;
  for (const auto& req : svc.Requests()) {
    if (!req.action.empty() || req.method == "GET") continue;
    ++sent;
    EXPECT_EQ(req.headers.Get("Content-Type").starts_with("multipart/form-data; boundary="),
              GetParam() == SyncBackend::kServiceMultipart)
        << req.method << " " << req.path;
  }
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(svc.Count("attachments.head"), 3);
  EXPECT_EQ(svc.Count("attachments.getUploadUrl"), 1);
  EXPECT_EQ(svc.Requests("attachments.getUploadUrl")[0].JSON()["sessionId"], "S1");
  EXPECT_FALSE(svc.AttachmentBytes("GHOST"));

  // Again: the service has it now, nothing is sent.
  ASSERT_TRUE(app_->replicator().ensureRemoteAttachments(bg, "S1", {Shared(mine)}));
  EXPECT_EQ(svc.Count("attachments.getUploadUrl"), 1);

  // A record that does not exist, and a service failure, end the push.
  model::Attachment unknown;
  unknown.ID = "NOPE";
  auto missing = app_->replicator().ensureRemoteAttachments(bg, "S1", {unknown});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("not found"), std::string::npos) << missing.error().Text();
  const std::string next = Upload("c.txt", "next");
  svc.Inject("blob.put", SyncFault::Raw(500, "text/plain", "storage down"));
  auto failed = app_->replicator().ensureRemoteAttachments(bg, "S1", {Shared(next)});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("storage down"), std::string::npos);
}

TEST_P(AttachmentTransferTest, BytesOnlyTheServiceHasAreFetchedWhenOpened) {
  svc.PutAttachmentBytes("R1", "a b.png", "image/png", "PNGDATA");
  EXPECT_EQ(DoAuth("GET", "/api/attachments/R1").status, 404);  // no question here names it
  NameInQuestion(*app_, "S1", {"R1", "E1", "F1"});
  auto got = DoAuth("GET", "/api/attachments/R1");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, "PNGDATA");
  EXPECT_EQ(got.Header("Content-Disposition"), "inline; filename=\"a%20b.png\"");
  EXPECT_EQ(app_->db().Attachment("R1")->MIME, "image/png");

  // A lost copy is fetched again and keeps its session.
  const std::string sid = json::parse(DoAuth("POST", "/api/sessions", {}, "{}").body)["id"];
  const std::string id = Upload("keep.txt", "keep me", sid);
  svc.PutAttachmentBytes(id, "keep.txt", "text/plain", "keep me");
  std::filesystem::remove(app_->db().Attachment(id)->Path);
  auto again = DoAuth("GET", "/api/attachments/" + id);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body, "keep me");
  EXPECT_EQ(app_->db().Attachment(id)->SessionID, sid);

  // Failures keep nothing: an endless body is cut past 64 MiB, an unknown
  // id is not found, a service error is an internal one.
  svc.PutAttachmentBytes("E1", "e.bin", "application/octet-stream", "x");
  svc.Inject("blob.get", SyncFault::Endless());
  auto endless = DoAuth("GET", "/api/attachments/E1");
  EXPECT_EQ(endless.status, 413) << endless.body;
  auto unknown = DoAuth("GET", "/api/attachments/NOPE");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(json::parse(unknown.body)["error"]["code"], "ATTACHMENT_NOT_FOUND");
  svc.PutAttachmentBytes("F1", "f.bin", "application/octet-stream", "x");
  svc.Inject("blob.get", SyncFault::Raw(500, "text/plain", "boom"));
  EXPECT_EQ(DoAuth("GET", "/api/attachments/F1").status, 500);
  std::vector<std::string> files = AttachmentFiles();
  std::sort(files.begin(), files.end());
  std::vector<std::string> want = {"R1", id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(files, want);
  EXPECT_FALSE(app_->db().Attachment("E1"));
  EXPECT_EQ(app_->health().Reason(), "");
}

TEST_P(AttachmentTransferTest, QueuedDownloadsSkipWhatTheServiceLacks) {
  svc.PutAttachmentBytes("Q1", "q.txt", "text/plain", "queued");
  model::Attachment have, lacking;
  have.ID = "Q1";
  have.Name = "q.txt";
  lacking.ID = "LACK";
  lacking.Name = "l.txt";
  NameInQuestion(*app_, "S9", {"Q1", "LACK"});
  app_->downloads().Queue("S9", {lacking, have, have});
  ASSERT_TRUE(app_->downloads().WaitIdle(std::chrono::seconds(10)));
  auto rec = app_->db().Attachment("Q1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->SessionID, "S9");
  EXPECT_EQ(svc.Count("attachments.getDownloadUrl"), 2);  // one each, the repeat not queued
  EXPECT_FALSE(app_->db().Attachment("LACK"));
  EXPECT_EQ(app_->health().Reason(), "");  // a missing attachment is no sync fault
}

// A 64 MiB file sent on one device opens on another: through a storage host
// of another origin with the fake, through the service's own host with the
// real one (which has no storage host).
TEST_P(AttachmentTransferTest, LargestFileRoundTripBetweenTwoDevices) {
  testsupport::TransferMode storage;
  storage.storage = true;
  if (!svc.relaying()) svc.SetTransfer(storage);
  std::string bytes(64 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i / 4096);
  const std::string id = Upload("big.bin", bytes);
  ASSERT_TRUE(app_->replicator().ensureRemoteAttachments(bg, "S1", {Shared(id)}));

  Config cfg;
  cfg.DataDir = dir_.path().string() + "/other";
  cfg.Port = testsupport::FreePort();
  cfg.DeviceName = "other";
  auto other = App::New(cfg, FastTuning());
  ASSERT_TRUE(other) << other.error().Text();
  other_ = std::move(*other);
  auto run = base::WithCancel(bg);
  ASSERT_TRUE(other_->Start(run.ctx));
  Pair(other_->port());
  auto c = testsupport::HttpClient::Connect(other_->port());
  ASSERT_TRUE(c);
  // Bytes no question here names (a session deleted here, say) are not
  // fetched, though the service has them.
  auto none = c->Do("GET", "/api/attachments/" + id, {{"Authorization", "Bearer " + other_->token()}});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
  NameInQuestion(*other_, "S1", {id});
  auto got = c->Do("GET", "/api/attachments/" + id, {{"Authorization", "Bearer " + other_->token()}});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status, 200);
  EXPECT_TRUE(got->body == bytes) << "got " << got->body.size() << " bytes";
  ASSERT_TRUE(other_->db().Attachment(id));
  EXPECT_EQ(other_->db().Attachment(id)->Name, "big.bin");
  EXPECT_EQ(other_->db().Attachment(id)->SessionID, "S1");
  for (const auto& r : svc.Requests()) {
    if (r.storage) {
      EXPECT_FALSE(r.headers.Has("Authorization")) << r.method << " " << r.path;
    }
  }
  run.cancel();
  EXPECT_TRUE(other_->Close());
  other_.reset();
}

INSTANTIATE_TEST_SUITE_P(, AttachmentTransferTest,
                         testing::Values(SyncBackend::kFake, SyncBackend::kService, SyncBackend::kServiceMultipart),
                         testsupport::SyncBackendName);

}  // namespace
}  // namespace chatsvr
