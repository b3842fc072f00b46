/*
 * Moves attachments both ways through a paired Sync against a FakeSync service, then checks both
 * what the calls return and which requests the fake recorded. Upload content comes from Versions,
 * which can yield other bytes at each opening, because an upload reads its file once for the
 * digests and again while sending. Tests steer the fake beforehand, by a transfer mode or an
 * injected fault, and that has to happen before the call it is meant for. Requests and call counts
 * pile up during a test, so checks inside loops compare against a number taken just before.
 */
#include "core/chatsvr/sync/sessionsvr/transfer.h"

#include <gtest/gtest.h>

#include "core/chatsvr/sync/sessionsvr/sync.h"
#include "testsupport/fake_sync.h"

namespace sessionsvr {
namespace {

using json = nlohmann::json;
using testsupport::FakeSync;
using testsupport::SyncFault;
using testsupport::SyncRequest;
using testsupport::TransferMode;
const base::Context bg = base::Context::Background();

// Bytes in memory that may change between the reads of an upload.
class Bytes final : public base::Reader {
 public:
  explicit Bytes(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // Once at_ reaches the end this is 0, the end-of-stream value ReadAll stops at. Five bytes
    // read with n = 4 come back as 4, 1, then 0.
    size_t k = std::min(n, s_.size() - at_);
    std::copy_n(s_.data() + at_, k, buf);
    at_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t at_ = 0;
};

// Yields versions[i] at the i-th opening (the last one from then on).
OpenBytes Versions(std::vector<std::string> versions, int* opened = nullptr) {
  // The counter is shared because OpenBytes is a std::function and may be copied; a counter held
  // by value would start again at 0 in each copy.
  auto n = std::make_shared<size_t>(0);
  return [versions, n, opened]() -> base::Result<std::unique_ptr<base::Reader>> {
    if (opened) ++*opened;
    // The index stays at the last version: {"abcde", "abcdefg"} gives the first string at opening
    // 0 and the second at opening 1 and later. The vector must not be empty, or size() - 1 wraps
    // around.
    const std::string& v = versions[std::min(*n, versions.size() - 1)];
    ++*n;
    return std::unique_ptr<base::Reader>(std::make_unique<Bytes>(v));
  };
}

model::Attachment Att(std::string id, std::string name, int64_t size, std::string mime = "text/plain") {
  model::Attachment a;
  a.ID = std::move(id);
  a.Name = std::move(name);
  a.MIME = std::move(mime);
  a.Size = size;
  return a;
}

// A read error ends the loop just like the end of the stream and returns what arrived so far, so
// callers must compare the whole content to notice a body that was cut.
std::string ReadAll(base::Reader& r) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override { svc.Start("/sync"); }
  std::unique_ptr<Sync> Paired(Options opt = {}) {
    auto login = Login(bg, svc.base_url(), "secret", "Mac", "darwin", "dev-a", "en-US");
    // EXPECT rather than ASSERT, since a fatal gtest assertion returns without a value and does
    // not compile in a function that returns one.
    EXPECT_TRUE(login) << login.error().Text();
    return std::make_unique<Sync>(svc.base_url(), login->AccessToken, login->RefreshToken, 0,
                                  login->DeviceID, "en-US", opt);
  }
  // The transfer requests (paths with /blob/ or /dl/) the fake received.
  std::vector<SyncRequest> Transfers() {
    // Copies in the order of svc.Requests(), so back() is the latest transfer and the size taken
    // before a call marks where its requests begin.
    std::vector<SyncRequest> out;
    for (auto& r : svc.Requests()) {
      if (r.path.find("/blob/") != std::string::npos || r.path.find("/dl/") != std::string::npos) {
        out.push_back(r);
      }
    }
    return out;
  }
  // An instruction the service answers for the next getDownloadUrl.
  void NextDownload(const json& info) {
    // The instruction is wrapped in the success envelope, so the client accepts the answer and
    // goes on to judge the instruction itself.
    svc.Inject("attachments.getDownloadUrl",
               SyncFault::Raw(200, "application/json", json{{"success", true}, {"data", info}}.dump()));
  }
  // gtest builds a new fixture for each test, so the absolute counts checked in the tests start at
  // zero.
  FakeSync svc;
};

// Uploads and downloads on the service and on a storage host: the bytes
// arrive whole, credentials reach only the service (also through a
// redirect from the service to storage), and multipart forms carry their
// fields in order with an escaped file name.
TEST_F(TransferTest, UploadAndDownloadKeepCredentialsWithTheService) {
  auto s = Paired();
  struct Case {
    const char* name;
    TransferMode mode;
    bool uploadAuth;  // the upload request carries Authorization
  };
  TransferMode raw, storage, multipart, multipartStorage, redirected;
  storage.storage = true;
  storage.upload_headers = {{"X-Amz-Meta", "m"}, {"Content-Type", "application/octet-stream"}};
  multipart.multipart = true;
  multipartStorage.multipart = multipartStorage.storage = true;
  redirected.download_redirect = true;
  const Case cases[] = {
      {"raw on the service", raw, true},
      {"raw on storage", storage, false},
      {"multipart on the service", multipart, true},
      {"multipart on storage", multipartStorage, false},
      {"download redirected to storage", redirected, true},
  };
  int k = 0;
  for (const Case& c : cases) {
    svc.SetTransfer(c.mode);
    // A fresh id for each case, so bytes left by an earlier case cannot satisfy the check of
    // AttachmentBytes.
    const std::string id = "A" + std::to_string(++k);
    // Over 300000 bytes need many reads of ReadAll's 4096-byte buffer, and the case name at the
    // very end makes a lost tail or the content of another case show up.
    const std::string bytes = "payload " + std::string(300000, 'x') + c.name;
    const std::string name = "r\u00e9sum\u00e9 \"q\".txt";
    auto before = Transfers().size();
    auto put = s->PutAttachment(bg, "S1", Versions({bytes}), static_cast<int64_t>(bytes.size()),
                                Att(id, name, static_cast<int64_t>(bytes.size())));
    ASSERT_TRUE(put) << c.name << ": " << put.error().Text();
    EXPECT_EQ(svc.AttachmentBytes(id), bytes) << c.name;
    auto up = Transfers();
    // An upload makes exactly one transfer request; the redirect mode affects only the download,
    // which is why that case still expects Authorization here.
    ASSERT_EQ(up.size(), before + 1) << c.name;
    EXPECT_EQ(up.back().headers.Has("Authorization"), c.uploadAuth) << c.name;
    EXPECT_EQ(up.back().storage, c.mode.storage) << c.name;
    if (c.mode.storage && !c.mode.multipart) {
      EXPECT_EQ(up.back().headers.Get("X-Amz-Meta"), "m") << c.name;
    }
    if (c.mode.multipart) {
      const std::string& body = up.back().body;
      // Each search starts where the previous field was found, so a field that is missing or comes
      // too early yields npos. This checks the order of the form as well as its content.
      size_t at = 0;
      for (const char* field : {"name=\"id\"", "name=\"sessionId\"", "name=\"name\"", "name=\"mime\"",
                                "name=\"file\"; filename=\"r\u00e9sum\u00e9 %22q%22.txt\""}) {
        size_t next = body.find(field, at);
        ASSERT_NE(next, std::string::npos) << c.name << ": " << field;
        at = next;
      }
    }
    auto fin = svc.Requests("attachments.finishUpload").back().JSON();
    EXPECT_EQ(fin["size"], bytes.size());
    // 64 characters are the 32 bytes of a SHA-256 in hex.
    EXPECT_EQ(fin["sha256"].get<std::string>().size(), 64u);

    before = Transfers().size();
    auto dl = s->GetAttachment(bg, id);
    ASSERT_TRUE(dl) << c.name << ": " << dl.error().Text();
    EXPECT_EQ(ReadAll(**dl), bytes) << c.name;
    EXPECT_EQ((*dl)->name(), name) << c.name;
    EXPECT_EQ((*dl)->mime(), "text/plain") << c.name;
    auto down = Transfers();
    for (size_t i = before; i < down.size(); ++i) {
      // Holds for every hop: in the redirected case the first request goes to the service with
      // credentials and the second to storage without them.
      EXPECT_EQ(down[i].headers.Has("Authorization"), !down[i].storage)
          << c.name << ": " << down[i].path;
    }
    if (c.mode.download_redirect) {
      ASSERT_EQ(down.size(), before + 2) << c.name;
      EXPECT_TRUE(down.back().storage);
    }
  }
}

TEST_F(TransferTest, UploadRefusals) {
  // Only the quote, CR and LF are escaped; the backslash passes through unchanged.
  EXPECT_EQ(MultipartQuote("a\"b\r\nc\\d.txt"), "a%22b%0D%0Ac\\d.txt");
  auto s = Paired();
  // The service has it already: nothing is sent and nothing confirmed.
  svc.PutAttachmentBytes("HAVE", "h.txt", "text/plain", "hello");
  ASSERT_TRUE(s->PutAttachment(bg, "S1", Versions({"hello"}), 5, Att("HAVE", "h.txt", 5)));
  EXPECT_EQ(svc.Count("attachments.getUploadUrl"), 1);
  EXPECT_EQ(svc.Count("attachments.finishUpload"), 0);
  EXPECT_TRUE(Transfers().empty());

  struct Case {
    const char* name;
    std::vector<std::string> versions;  // what each opening of the file yields
    int64_t size;
    const char* error;
    int uploadUrlCalls;  // getUploadUrl calls this case adds
  };
  // The digest pass sees the first version. If its length is not 5 the upload ends before
  // getUploadUrl, hence 0 calls; if it fits, the URL is fetched and the second version is met
  // while sending. "vwxyz" has the right length, so only the digests can tell it from "abcde", and
  // the refusal comes with finishUpload.
  const Case cases[] = {
      {"shrunk before the upload", {"abc"}, 5, "attachment size changed while uploading", 0},
      {"grew before the upload", {"abcdef"}, 5, "attachment size changed while uploading", 0},
      {"grew while sending", {"abcde", "abcdefg"}, 5, "attachment size changed while uploading", 1},
      {"shrunk while sending", {"abcde", "abc"}, 5, "attachment size changed while uploading", 1},
      {"changed while sending", {"abcde", "vwxyz"}, 5, "ChecksumMismatch", 1},
  };
  int k = 0;
  for (const Case& c : cases) {
    // The count is already 1 from the "HAVE" upload and grows with the cases, so only the
    // difference is compared.
    const int calls = svc.Count("attachments.getUploadUrl");
    const std::string id = "X" + std::to_string(++k);
    auto r = s->PutAttachment(bg, "S1", Versions(c.versions), c.size, Att(id, "x", c.size));
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << c.name << ": " << r.error().Text();
    EXPECT_EQ(svc.Count("attachments.getUploadUrl"), calls + c.uploadUrlCalls) << c.name;
    EXPECT_FALSE(svc.AttachmentBytes(id)) << c.name;
  }
  EXPECT_EQ(svc.Count("attachments.finishUpload"), 1);  // only the digest mismatch got that far

  // The upload target refusing: its body becomes the error.
  svc.Inject("blob.put", SyncFault::Raw(403, "text/plain", "signature expired"));
  auto refused = s->PutAttachment(bg, "S1", Versions({"abc"}), 3, Att("R1", "r", 3));
  ASSERT_FALSE(refused);
  // A plain text body carries no error code of its own, so the code is the general "HttpError" and
  // the text becomes the message.
  EXPECT_EQ(RemoteError::From(refused.error())->Code, "HttpError");
  EXPECT_EQ(RemoteError::From(refused.error())->Message, "signature expired");
}

TEST_F(TransferTest, DownloadNamesAndRefusals) {
  auto s = Paired();
  svc.PutAttachmentBytes("D1", "fallback.png", "image/png", "PNG");
  struct NameCase {
    std::optional<std::string> header;
    std::string want;
  };
  // In the first row both '+' and "%20" turn into spaces; in the second, three escaped bytes form
  // one UTF-8 character. The rows that cannot be used fall back to the name the service holds for
  // the attachment.
  const NameCase names[] = {
      {"a+b%20c.png", "a b c.png"},
      {"%E6%96%87.txt", "\u6587.txt"},
      {"%FF%FE.png", "fallback.png"},    // not UTF-8
      {"a%0Ab.png", "fallback.png"},     // a line break
      {"%zz", "fallback.png"},           // does not decode
      {"", "fallback.png"},              // no header
  };
  for (const NameCase& c : names) {
    svc.SetDownloadHeaders(c.header, std::string("image%2Fpng"));
    auto dl = s->GetAttachment(bg, "D1");
    ASSERT_TRUE(dl) << *c.header << ": " << dl.error().Text();
    EXPECT_EQ((*dl)->name(), c.want) << *c.header;
    EXPECT_EQ((*dl)->mime(), "image/png");
    EXPECT_EQ(ReadAll(**dl), "PNG");
  }
  svc.SetDownloadHeaders(std::nullopt, std::nullopt);

  // The instruction's body is sent as JSON.
  TransferMode withBody;
  withBody.download_body = {{"token", "t1"}};
  svc.SetTransfer(withBody);
  auto sent = s->GetAttachment(bg, "D1");
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ(Transfers().back().JSON(), json({{"token", "t1"}}));
  EXPECT_EQ(Transfers().back().headers.Get("Content-Type"), "application/json");
  // Back to the default mode, or the cases below would still send the JSON body.
  svc.SetTransfer({});

  struct Case {
    const char* name;
    std::optional<json> instruction;  // answer of getDownloadUrl (else the real one)
    std::optional<SyncFault> blob;    // fault of the transfer target
    const char* error;
  };
  const std::string blob = svc.base_url() + "/blob/";
  // Success needs status 200 and a body that is not a failure envelope, so both 204 and the JSON
  // answer are errors. The method with a NUL is built with an explicit length of 4, because a
  // plain literal would end at the NUL and become a valid "GET".
  const Case cases[] = {
      {"204", std::nullopt, SyncFault::Raw(204, "text/plain", ""), "HttpError"},
      {"an envelope with 200", std::nullopt,
       SyncFault::Raw(200, "application/json; charset=utf-8",
                      R"({"success":false,"errCode":"Expired","error":"url expired"})"),
       "Expired: url expired"},
      {"404", std::nullopt, SyncFault::Raw(404, "text/plain", "no such object"), "HttpError: no such object"},
      {"a redirect loop", std::nullopt, SyncFault::Redirect(302, 50), "stopped after 10 redirects"},
      {"a file URL", json{{"url", "file:///etc/passwd"}, {"method", "GET"}}, std::nullopt, "not an http(s) URL"},
      {"a line break in a header", json{{"url", blob + "x"}, {"headers", {{"X-A", "1\r\nHost: evil"}}}},
       std::nullopt, "line break in header"},
      {"a NUL in the method", json{{"url", blob + "x"}, {"method", std::string("GET\0", 4)}}, std::nullopt,
       "invalid method"},
      {"a line break in the body", json{{"url", blob + "x"}, {"body", {{"k", "a\nb"}}}}, std::nullopt,
       "line break in the body"},
  };
  for (const Case& c : cases) {
    // A replaced instruction tests the checks made before it is followed; a blob fault leaves the
    // real instruction in place and lets the target misbehave.
    if (c.instruction) NextDownload(*c.instruction);
    if (c.blob) svc.Inject("blob.get", *c.blob);
    auto dl = s->GetAttachment(bg, "D1");
    ASSERT_FALSE(dl) << c.name;
    EXPECT_NE(dl.error().Text().find(c.error), std::string::npos) << c.name << ": " << dl.error().Text();
  }

  // Framing headers of the instruction are dropped; others are sent.
  NextDownload({{"url", "blob/" + std::string("nope")},
                {"method", "GET"},
                {"headers", {{"Transfer-Encoding", "chunked"}, {"Connection", "close"},
                             {"Content-Length", "99"}, {"Host", "evil.example"}, {"X-Keep", "1"}}}});
  auto framed = s->GetAttachment(bg, "D1");
  ASSERT_FALSE(framed);  // no such object, but the request went out cleanly
  // X-Keep shows that this is the request just made and not one left from an earlier case.
  auto last = Transfers().back();
  EXPECT_EQ(last.headers.Get("X-Keep"), "1");
  EXPECT_FALSE(last.headers.Has("Transfer-Encoding"));
  // A request may carry a Host and Connection of the client's own, so only the instruction's
  // values are ruled out, while Transfer-Encoding must be absent.
  EXPECT_NE(last.headers.Get("Host"), "evil.example");
  EXPECT_NE(last.headers.Get("Connection"), "close");
}

TEST_F(TransferTest, ATricklingDownloadEndsAtItsLimit) {
  Options opt;
  opt.transfer.base = std::chrono::milliseconds(400);
  // At 2^40 bytes per second even 64 MiB adds less than 0.1 ms, so the limit is in effect the 400
  // ms base.
  opt.transfer.minBytesPerSecond = int64_t{1} << 40;
  auto s = Paired(opt);
  svc.PutAttachmentBytes("T1", "t", "text/plain", "x");
  svc.Inject("blob.get", SyncFault::Trickle(1000, 50));
  auto dl = s->GetAttachment(bg, "T1", 1000);
  // Opening succeeds because the response starts in time; the limit has to strike later, while the
  // body is read.
  ASSERT_TRUE(dl) << dl.error().Text();
  char buf[64];
  // Starts at 1 only to enter the loop, which ends on an error or at the end of the body; the
  // assertion after it accepts only the error.
  base::Result<size_t> n = size_t{1};
  while (n && *n > 0) n = (*dl)->Read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::ErrorKind::kDeadlineExceeded)) << n.error().Text();
  // The limit grows with the size.
  TransferLimits lim;
  EXPECT_EQ(lim.For(0), std::chrono::milliseconds(60000));
  // 64 MiB at the default 256 KiB per second take 256 s, added to the 60 s base.
  EXPECT_EQ(lim.For(64LL << 20), std::chrono::milliseconds(60000 + 256000));
  // A negative size stands for an unknown one and gets the time of the largest attachment allowed.
  EXPECT_EQ(lim.For(-1), lim.For(64LL << 20));
}

}  // namespace
}  // namespace sessionsvr
