/*
 * Checks the attachment component at three depths: called directly on a store and a folder,
 * through the application's HTTP endpoints, and together with a fake LLM service that receives
 * file uploads. The HTTP tests build multipart bodies by hand, so that cut-off and malformed forms
 * can be sent as easily as good ones. The direct tests feed in-memory readers that count their
 * reads, fail after a given number of bytes or block until released. After an action most checks
 * look at both sides of the stored state, the database record and the files in the attachments
 * folder, because the two must appear and vanish together. The file id tests build on the direct
 * ones and move the recorded upload time into the past instead of waiting.
 */
#include "core/chatsvr/engine/attachments.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/chatsvr/core/app_fixture.h"
#include "core/chatsvr/store/store_fixture.h"
#include "core/model/id.h"
#include "core/vantrel/client.h"
#include "testsupport/fake_llm.h"

namespace chatsvr {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The default for both FormBody and FormType, so that body and header agree unless a test makes
// them differ on purpose.
constexpr const char* kBoundary = "----tessivTestBoundary9x";

// One part of a multipart form. An absent filename and an empty one are different inputs: {}
// writes no filename parameter and gives a plain field, while "" writes filename="" and still
// counts as a file.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;  // absent: a plain field
  std::optional<std::string> contentType;
  std::string data;
};

// Joins the parts into a complete form body. Names and data go in unescaped, so a caller can place
// bytes in them that a well-behaved client would not send.
std::string FormBody(const std::vector<FormPart>& parts, const std::string& boundary = kBoundary) {
  std::string b;
  for (const FormPart& p : parts) {
    b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) b += "; filename=\"" + *p.filename + "\"";
    b += "\r\n";
    if (p.contentType) b += "Content-Type: " + *p.contentType + "\r\n";
    // The blank line ends the part's headers. The line break after the data belongs to the
    // delimiter that follows, so a part with data "x" is read back as one byte, not three.
    b += "\r\n" + p.data + "\r\n";
  }
  return b + "--" + boundary + "--\r\n";
}

std::string FormType(const std::string& boundary = kBoundary) {
  return "multipart/form-data; boundary=" + boundary;
}

// A file that cannot be opened reads as an empty string, so comparing the result with non-empty
// bytes also proves that the file exists.
std::string ReadFileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names of the files in a folder, sorted (none when it does not exist).
std::vector<std::string> FileNames(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code overload a missing folder gives an empty loop instead of an exception. The
  // sort below is needed because the directory's own order is unspecified.
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A reader over a string.
class StringReader : public base::Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // Counted before anything can fail, so a count of 0 proves that the reader was not touched at
    // all.
    reads++;
    if (fail_after_ && pos_ >= *fail_after_) return base::Fail("read failed");
    size_t k = std::min(n, s_.size() - pos_);
    // Shortens the read so that exactly *fail_after_ bytes are handed out before the error. With
    // 300000 and a 64 KiB buffer, four full reads are followed by one of 37856 bytes, and the next
    // call fails. At the end of the string k is 0, which marks the end of the stream.
    if (fail_after_) k = std::min(k, *fail_after_ - pos_);
    s_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }
  int reads = 0;
  std::optional<size_t> fail_after_;

 private:
  std::string s_;
  size_t pos_ = 0;
};

// The component alone: a store and its folder, no application and no port.
class FilesTest : public store::StoreTest {
 protected:
  // files_ is built on the base fixture's store and folder, so the base has to be set up first.
  void SetUp() override {
    store::StoreTest::SetUp();
    files_ = std::make_unique<Attachments>(*st_, dir_);
  }
  fs::path AttachDir() const { return fs::path(dir_) / "attachments"; }
  std::vector<std::string> Files() const {
    return FileNames(AttachDir());
  }
  model::StoredAttachment Record(const std::string& id) {
    auto rec = st_->Attachment(id);
    EXPECT_TRUE(rec.has_value()) << id;
    // A missing record is reported above and replaced by a default one, so the caller's
    // comparisons fail one by one instead of dereferencing an empty result.
    return rec ? *rec : model::StoredAttachment{};
  }
  std::unique_ptr<Attachments> files_;
};

// The same component as part of a running application, reached over HTTP; its folder lies below
// the application's data directory.
class AttachmentsTest : public AppFixture {
 protected:
  fs::path AttachDir() const { return fs::path(app_->dataDir()) / "attachments"; }

  // Names of the files in the attachments folder.
  std::vector<std::string> Files() const {
    return FileNames(AttachDir());
  }

  // Posts a raw body with a valid token. A transport failure is recorded as a test failure and
  // yields a default response. The timeout is a parameter because the size limit test sends far
  // larger bodies than the others.
  testsupport::HttpResponse Upload(const std::string& body, const std::string& target = "/api/attachments",
                                   const std::string& contentType = FormType(),
                                   std::chrono::milliseconds timeout = 5s) {
    auto c = Client();
    testsupport::HeaderList h = {{"Authorization", "Bearer " + app_->token()}};
    // An empty type leaves the header out altogether, which is a different request from one with
    // an empty Content-Type value.
    if (!contentType.empty()) h.emplace_back("Content-Type", contentType);
    auto r = c.Do("POST", target, h, body, timeout);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    return r ? *r : testsupport::HttpResponse{};
  }

  // Uploads one file and returns the answer's JSON.
  json UploadFile(const std::string& name, std::optional<std::string> type, const std::string& data,
                  std::vector<FormPart> extra = {}) {
    std::vector<FormPart> parts = std::move(extra);
    // The file goes last, so extra fields such as sessionId reach the server before it. The table
    // tests build their own forms to try the opposite order.
    parts.push_back({"file", name, type, data});
    auto r = Upload(FormBody(parts));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body) : json::object();
  }

  static std::pair<std::string, std::string> ErrorOf(const testsupport::HttpResponse& r) {
    // Parses without exceptions. An answer that is not an error object comes back as an empty code
    // with the raw body as message, so a failed comparison shows what the server really sent.
    auto j = json::parse(r.body, nullptr, false);
    if (!j.is_object() || !j.contains("error")) return {"", r.body};
    return {j["error"]["code"], j["error"]["message"]};
  }

  model::StoredAttachment Record(const std::string& id) {
    auto rec = app_->db().Attachment(id);
    EXPECT_TRUE(rec.has_value()) << id;
    return rec ? *rec : model::StoredAttachment{};
  }
};

TEST_F(AttachmentsTest, UploadStoresBytesAndRecord) {
  // Bytes chosen to upset a careless parser: line breaks, a byte above 0x7F and, at the end, a
  // line that begins like the delimiter but goes on with "x". The part must not end there; only
  // the delimiter that FormBody adds afterwards closes it.
  const std::string data = std::string("\x89PNG\r\n\x1a\n", 8) + "\r\n--" + kBoundary + "x";
  json a = UploadFile("photo.png", "image/png", data, {{"sessionId", {}, {}, "S1"}});
  ASSERT_TRUE(a.contains("id"));
  const std::string id = a["id"];
  EXPECT_EQ(id.size(), 26u);
  // Compares the whole object, so a field added to the answer, for instance the session id or the
  // path on disk, would fail here as well.
  EXPECT_EQ(a, json({{"id", id}, {"name", "photo.png"}, {"mime", "image/png"},
                     {"size", data.size()}, {"isImage", true}}));

  EXPECT_EQ(Files(), std::vector<std::string>{id});
  EXPECT_EQ(ReadFileBytes(AttachDir() / id), data);
  struct stat st;
  ASSERT_EQ(::stat((AttachDir() / id).c_str(), &st), 0);
  // File and folder are open to their owner alone: no group or other bits may be set on either.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(AttachDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  model::StoredAttachment rec = Record(id);
  EXPECT_EQ(rec.SessionID, "S1");
  EXPECT_EQ(rec.Path, (AttachDir() / id).string());
  EXPECT_EQ(rec.Size, static_cast<int64_t>(data.size()));
  EXPECT_TRUE(rec.IsImage);
  // An upload by itself gives the attachment no file id at the LLM service. That id and its time
  // are filled in by EnsureFileID, tested further down.
  EXPECT_EQ(rec.FileID, "");
  EXPECT_EQ(rec.FileUploadedAt, 0);
  EXPECT_GT(rec.CreatedAt, model::NowMS() - 60000);

  auto got = DoAuth("GET", "/api/attachments/" + id);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, data);
}

TEST_F(AttachmentsTest, UploadNamesTypesAndSession) {
  struct Case {
    std::string label;
    std::vector<FormPart> parts;
    std::string target;  // "" = /api/attachments
    // Expected record; name "=id" means the new id.
    std::string name, mime, session;
    bool isImage = false;
  };
  // A part's own Content-Type is kept as sent; without one the type follows from the name's
  // extension in any case, and an unknown extension gives application/octet-stream. BaseName cuts
  // "dir/sub/n.txt" down to "n.txt". The record of an empty name takes the new id as its name.
  // "IMAGE/PNG" is stored but not flagged as an image, since that comparison is case-sensitive.
  const Case cases[] = {
      {"no session id", {{"file", "a.png", "image/png", "x"}}, {}, "a.png", "image/png", "", true},
      {"type from upper-case extension", {{"file", "scan.PDF", {}, "%PDF"}}, {}, "scan.PDF",
       "application/pdf", ""},
      {"office type", {{"file", "deck.pptx", {}, "PK"}}, {},
       "deck.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation", ""},
      {"no extension", {{"file", "README", {}, "text"}}, {}, "README", "application/octet-stream", ""},
      {"empty file name", {{"file", "", "text/plain", "t"}}, {}, "=id", "text/plain", ""},
      {"path in file name", {{"file", "dir/sub/n.txt", {}, "t"}}, {}, "n.txt",
       "text/plain; charset=utf-8", ""},
      {"session id after the file",
       {{"file", "b.gif", "image/gif", "GIF8"}, {"sessionId", {}, {}, "S-after"}}, {}, "b.gif",
       "image/gif", "S-after", true},
      {"first session id counts, others ignored",
       {{"sessionId", {}, {}, "S-1"}, {"other", {}, {}, "zzz"}, {"file", "c.txt", "text/plain", "c"},
        {"sessionId", {}, {}, "S-2"}, {"file", "second.txt", "text/plain", "ignored"}},
       {}, "c.txt", "text/plain", "S-1"},
      {"session id in the query", {{"file", "q.txt", "text/plain", "q"}},
       "/api/attachments?sessionId=S-query", "q.txt", "text/plain", "S-query"},
      {"image type must be exact", {{"file", "i.bin", "IMAGE/PNG", "i"}}, {}, "i.bin", "IMAGE/PNG",
       ""},
  };
  for (const Case& c : cases) {
    auto r = Upload(FormBody(c.parts), c.target.empty() ? "/api/attachments" : c.target);
    ASSERT_EQ(r.status, 200) << c.label << ": " << r.body;
    json a = json::parse(r.body);
    const std::string id = a["id"];
    const std::string wantName = c.name == "=id" ? id : c.name;
    EXPECT_EQ(a["name"], wantName) << c.label;
    EXPECT_EQ(a["mime"], c.mime) << c.label;
    // Two checks, because a lone lookup with a default could not tell an explicit false from a
    // field that was left out.
    EXPECT_EQ(a.value("isImage", false), c.isImage) << c.label;
    EXPECT_EQ(a.contains("isImage"), c.isImage) << c.label;  // left out when false
    model::StoredAttachment rec = Record(id);
    EXPECT_EQ(rec.Name, wantName) << c.label;
    EXPECT_EQ(rec.MIME, c.mime) << c.label;
    EXPECT_EQ(rec.SessionID, c.session) << c.label;
  }
  // Only the first file part of each form was stored.
  EXPECT_EQ(Files().size(), std::size(cases));
}

TEST_F(AttachmentsTest, BrokenUploadsLeaveNothing) {
  // One byte more than the 65536 that kMaxFormValue allows for a field held in memory.
  const std::string tooLong(64 * 1024 + 1, 's');
  struct Case {
    std::string label, contentType, body;
    int status;
    std::string code, message;
  };
  const std::string okFile = FormBody({{"file", "f.txt", "text/plain", "data"}});
  // The rows differ in how far the file got. "file part cut off" keeps the 4 bytes of the blank
  // line plus 2 of the data, so the part ends after "da" and WriteFile itself fails. In the rows
  // with a missing closing boundary, a broken later part or an oversized session id the file has
  // been written completely, and the handler's fail() has to unlink it.
  const Case cases[] = {
      {"no content type", "", okFile, 400, "BAD_UPLOAD",
       "request Content-Type isn't multipart/form-data"},
      {"json content type", "application/json", okFile, 400, "BAD_UPLOAD",
       "request Content-Type isn't multipart/form-data"},
      {"no boundary", "multipart/form-data", okFile, 400, "BAD_UPLOAD",
       "no multipart boundary param in Content-Type"},
      {"other boundary", FormType("someOtherBoundary"), okFile, 400, "BAD_UPLOAD",
       "multipart: NextPart: EOF"},
      {"empty body", FormType(), "", 400, "BAD_UPLOAD", "multipart: NextPart: EOF"},
      {"file part cut off", FormType(),
       okFile.substr(0, okFile.find("\r\n\r\ndata") + 6), 400, "BAD_UPLOAD", "multipart: unexpected EOF"},
      {"no closing boundary after the file", FormType(),
       okFile.substr(0, okFile.rfind("--" + std::string(kBoundary))) + "--" + kBoundary + "\r\n",
       400, "BAD_UPLOAD", "multipart: NextPart: EOF"},
      {"broken part after the file", FormType(),
       okFile.substr(0, okFile.rfind("--" + std::string(kBoundary))) + "--" + kBoundary +
           "\r\nno header colon\r\n\r\nx\r\n--" + kBoundary + "--\r\n",
       400, "BAD_UPLOAD", "multipart: malformed MIME header line: no header colon"},
      {"no file part", FormType(), FormBody({{"sessionId", {}, {}, "S"}}), 400, "BAD_UPLOAD",
       "missing file field"},
      {"file field without a file name", FormType(), FormBody({{"file", {}, {}, "plain value"}}),
       400, "BAD_UPLOAD", "missing file field"},
      {"oversized session id", FormType(),
       FormBody({{"file", "f.txt", "text/plain", "d"}, {"sessionId", {}, {}, tooLong}}), 400,
       "BAD_UPLOAD", "multipart: message too large"},
  };
  for (const Case& c : cases) {
    auto r = Upload(c.body, "/api/attachments", c.contentType);
    EXPECT_EQ(r.status, c.status) << c.label << ": " << r.body;
    // The exact message matters as well as the code: it shows which step refused the form, as
    // nearly all rows share status 400 and BAD_UPLOAD.
    EXPECT_EQ(ErrorOf(r), std::make_pair(c.code, c.message)) << c.label;
    // Checked after each row, so a leftover is blamed on the form that caused it and not on a
    // later one.
    EXPECT_EQ(Files(), std::vector<std::string>{}) << c.label;
  }
  // The result tells whether a row was found. The check below first makes sure that the query
  // itself worked, since a failed query must not pass for an empty table.
  auto count = app_->db().db().QueryRow("select id from attachments", {},
                                        [](const xdb::Row&) -> base::Result<void> { return {}; });
  ASSERT_TRUE(count.has_value());
  EXPECT_FALSE(*count) << "no row may be written";
}

TEST_F(AttachmentsTest, SizeLimit) {
  std::string data(kMaxAttachmentSize, 'a');
  // Scatters bytes other than 'a' through the data: the low byte of i runs 0x00, 0xFD, 0xFA and so
  // on. The step of 4093 does not divide the usual power-of-two buffer sizes, so these bytes fall
  // at shifting positions within a buffer.
  for (size_t i = 0; i < data.size(); i += 4093) data[i] = static_cast<char>(i);
  auto ok = Upload(FormBody({{"file", "big.bin", {}, data}}), "/api/attachments", FormType(), 60s);
  ASSERT_EQ(ok.status, 200) << ok.body;
  const std::string id = json::parse(ok.body)["id"];
  EXPECT_EQ(json::parse(ok.body)["size"], kMaxAttachmentSize);
  EXPECT_EQ(fs::file_size(AttachDir() / id), static_cast<uintmax_t>(kMaxAttachmentSize));

  // A single byte too many. The declared length is still within kMaxAttachmentSize +
  // kUploadOverhead, so the handler's early check lets the request in and the limit inside the
  // copy has to stop it.
  data.push_back('!');
  auto over = Upload(FormBody({{"file", "big.bin", {}, data}}), "/api/attachments", FormType(), 60s);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(ErrorOf(over), std::make_pair(std::string("FILE_TOO_LARGE"),
                                          std::string("attachment is too large")));
  // The refused upload left nothing behind, and the earlier file of exactly the largest size is
  // still there.
  EXPECT_EQ(Files(), std::vector<std::string>{id});

  // A request that declares far more than any acceptable upload is refused
  // before its body is read.
  auto c = Client();
  // Sends only the headers, declaring 200 MiB. As no body byte follows, a handler that tried to
  // read the form first would leave this test waiting for its answer.
  ASSERT_TRUE(c.Send("POST", "/api/attachments",
                     {{"Authorization", "Bearer " + app_->token()},
                      {"Content-Type", FormType()},
                      {"Content-Length", std::to_string(200 << 20)}}));
  auto early = c.ReadResponse();
  ASSERT_TRUE(early.has_value()) << early.error().Text();
  EXPECT_EQ(early->status, 413);
  EXPECT_EQ(Files(), std::vector<std::string>{id});
}

TEST_F(AttachmentsTest, ServedInSafeForm) {
  struct Case {
    std::string name, mime;
    bool isInline;
    std::string contentType;
  };
  // The list of inline types decides between showing and downloading. A type with a line break in
  // it is not on the list and becomes application/octet-stream. For the charset holding byte 0x01
  // the part before the semicolon is on the list, but the full value is not fit for a header, so
  // only "text/plain" is sent.
  const Case cases[] = {
      {"a b.png", "image/png", true, "image/png"},
      {"p.jpg", "image/jpeg", true, "image/jpeg"},
      {"g.gif", "image/gif", true, "image/gif"},
      {"w.webp", "image/webp", true, "image/webp"},
      {"v.avif", "image/avif", true, "image/avif"},
      {"b.bmp", "image/bmp", true, "image/bmp"},
      {"i.ico", "image/vnd.microsoft.icon", true, "image/vnd.microsoft.icon"},
      {"doc.pdf", "application/pdf", true, "application/pdf"},
      {"note.txt", "text/plain; charset=utf-8", true, "text/plain; charset=utf-8"},
      {"page.html", "text/html; charset=utf-8", false, "application/octet-stream"},
      {"pic.svg", "image/svg+xml", false, "application/octet-stream"},
      {"data.xml", "text/xml; charset=utf-8", false, "application/octet-stream"},
      {"feed.xhtml", "application/xhtml+xml", false, "application/octet-stream"},
      {"app.js", "text/javascript; charset=utf-8", false, "application/octet-stream"},
      {"blob", "application/x-whatever", false, "application/octet-stream"},
      {"odd.png", "image/png\r\nX-Injected: 1", false, "application/octet-stream"},
      {"odd.txt", "text/plain; charset=\"\x01\"", true, "text/plain"},
      {"evil\"name\r\nX-Injected: 1.txt", "text/plain", true, "text/plain"},
      {"x/y;z,?!*'().png", "image/png", true, "image/png"},
  };
  for (const Case& c : cases) {
    // The same 21 bytes of markup are stored under each type, which shows that the answer's
    // headers follow the record and not the content.
    StringReader body("<svg onload=alert(1)>");
    // Saved directly rather than uploaded: the upload handler would reduce "x/y;z..." to the part
    // after the slash, and a type with a line break could not arrive in a part's header.
    auto rec = app_->attachments().SaveAt(model::NewID(), "", c.name, c.mime, body, 0);
    ASSERT_TRUE(rec.has_value()) << rec.error().Text();
    for (const char* method : {"GET", "HEAD"}) {
      auto r = DoAuth(method, "/api/attachments/" + rec->ID);
      ASSERT_EQ(r.status, 200) << c.name;
      EXPECT_EQ(r.body, std::string(method) == "GET" ? "<svg onload=alert(1)>" : "") << c.name;
      // HEAD announces the same 21 bytes as GET although its body is empty.
      EXPECT_EQ(r.Header("Content-Length"), "21") << c.name;
      EXPECT_EQ(r.Header("Content-Type"), c.contentType) << c.name;
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << c.name;
      EXPECT_EQ(r.Header("Content-Disposition"),
                std::string(c.isInline ? "inline" : "attachment") + "; filename=\"" +
                    PathSegmentEscape(c.name) + "\"")
          << c.name;
      EXPECT_EQ(r.Header("Cache-Control"), "private, max-age=31536000") << c.name;
      EXPECT_EQ(r.Header("Content-Security-Policy"), "sandbox") << c.name;
      // A line break in the stored name or type must not start a header of its own.
      EXPECT_FALSE(r.HasHeader("X-Injected")) << c.name;
    }
    // The record keeps the real type.
    EXPECT_EQ(Record(rec->ID).MIME, c.mime);
  }
}

TEST(AttachmentNamesTest, PathSegmentEscape) {
  // Letters, digits and -._~$&+:=@ stay as they are; other bytes become % and two upper-case hex
  // digits, so the quote 0x22 turns into %22. The percent sign is escaped too, which keeps the
  // result unambiguous. Text outside ASCII is escaped byte by byte: one character of three UTF-8
  // bytes gives three escapes.
  const std::pair<std::string, std::string> cases[] = {
      {"a b.png", "a%20b.png"},
      {"x/y", "x%2Fy"},
      {"q\"uote\r\n", "q%22uote%0D%0A"},
      {"100%.txt", "100%25.txt"},
      {"AZaz09-._~$&+:=@", "AZaz09-._~$&+:=@"},
      {"!*'();,?#[]\\", "%21%2A%27%28%29%3B%2C%3F%23%5B%5D%5C"},
      {"\xE4\xBD\xA0.pdf", "%E4%BD%A0.pdf"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PathSegmentEscape(in), want) << in;
}

TEST_F(AttachmentsTest, RangesAndDisposition) {
  json a = UploadFile("a b.png", "image/png", "0123456789");
  const std::string path = "/api/attachments/" + std::string(a["id"]);
  auto whole = DoAuth("GET", path);
  EXPECT_EQ(whole.Header("Content-Disposition"), "inline; filename=\"a%20b.png\"");
  EXPECT_EQ(whole.Header("Accept-Ranges"), "bytes");

  struct Case {
    std::string range;
    int status;
    std::string body, contentRange;
  };
  // The file has ten bytes, at offsets 0 to 9. Both ends of a range are included, so 2-5 is four
  // bytes, and -2 means the last two. A start of 10 lies just past the end and gives 416 with the
  // real size. A request for several ranges is answered with the whole file and status 200.
  const Case cases[] = {
      {"bytes=2-5", 206, "2345", "bytes 2-5/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=0-1,3-4", 200, "0123456789", ""},
  };
  for (const Case& c : cases) {
    auto r = DoAuth("GET", path, {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    if (c.status != 416) {
      EXPECT_EQ(r.body, c.body) << c.range;
    }
    EXPECT_EQ(r.Header("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << c.range;
  }
}

TEST_F(AttachmentsTest, MissingAttachments) {
  json a = UploadFile("gone.txt", "text/plain", "bytes");
  const std::string id = a["id"];
  // Takes away the bytes and leaves the record, so the handler finds a row whose path is no longer
  // a regular file and turns to fetchRemoteAttachment.
  fs::remove(AttachDir() / id);
  // A record with no path at all, as an import without content leaves it.
  model::StoredAttachment imported;
  imported.ID = "IMPORTED1";
  imported.Name = "never-here.pdf";
  imported.MIME = "application/pdf";
  ASSERT_TRUE(app_->db().PutAttachment(imported));

  // Deleted bytes, a record without bytes, an unknown id and ids that decode to ".." or
  // "../chatsvr.db" must all look alike from outside. The id is only looked up in the store and is
  // not joined to a path here, so the last two are simply unknown.
  for (const std::string& target :
       {"/api/attachments/" + id, std::string("/api/attachments/IMPORTED1"),
        std::string("/api/attachments/NOSUCHID"), std::string("/api/attachments/%2E%2E"),
        std::string("/api/attachments/..%2Fchatsvr.db")}) {
    auto r = DoAuth("GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(ErrorOf(r), std::make_pair(std::string("ATTACHMENT_NOT_FOUND"),
                                         std::string("attachment not found")))
        << target;
  }
  // The token is checked before the attachment: the same address answered 404 with a token and
  // gives 401 without one.
  auto unauth = Do("GET", "/api/attachments/" + id);
  EXPECT_EQ(unauth.status, 401);
}

TEST_F(FilesTest, SaveAtRejectsBadIdsAndSizes) {
  // The id becomes the file's name, so an empty one, a separator, a dot name or a NUL byte is
  // refused. The last string needs its explicit length of 3; without it the literal would end at
  // the NUL and be the valid id "a".
  for (const std::string& id :
       {std::string(""), std::string("a/b"), std::string("a\\b"), std::string(".."),
        std::string("."), std::string("../x"), std::string("a\0b", 3)}) {
    StringReader body("data");
    auto r = files_->SaveAt(id, "", "n.txt", "", body, 0);
    ASSERT_FALSE(r.has_value()) << id;
    const base::Error* api = r.error().Find(base::ErrorKind::kApi);
    ASSERT_NE(api, nullptr) << id;
    EXPECT_EQ(api->status(), 400);
    EXPECT_EQ(api->code(), "INVALID_ATTACHMENT");
    EXPECT_EQ(api->message(), "invalid attachment id");
    // The id is judged before the body is touched, so nothing has been consumed or written when
    // the call fails.
    EXPECT_EQ(body.reads, 0) << id;
  }
  // A declared size over the limit is refused before anything is read or made.
  StringReader body("small");
  auto r = files_->SaveAt("BIG", "", "n", "", body, kMaxAttachmentSize + 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "FILE_TOO_LARGE: attachment is too large");
  EXPECT_EQ(body.reads, 0);
  // Not even the folder has been created, neither by this call nor by the bad ids above.
  EXPECT_FALSE(fs::exists(AttachDir()));
  // Exactly the limit declared is fine (the stream decides).
  StringReader body2("small");
  // The declared size serves only for the early refusal. Here it is the full limit while the
  // stream holds 5 bytes, and the save still succeeds.
  EXPECT_TRUE(files_->SaveAt("OK", "", "n", "", body2, kMaxAttachmentSize));
}

TEST_F(FilesTest, SaveAtOverwritesAndCleansUp) {
  StringReader first("first version, longer");
  ASSERT_TRUE(files_->SaveAt("ID1", "S1", "v1.txt", "", first, 0));
  // Shorter than the first version, so bytes left over from it would show in the comparison below.
  // Name, type and session are passed empty to show that the record is replaced as a whole:
  // nothing of "v1.txt" or "S1" survives, and name and type fall back to defaults.
  StringReader second("second");
  auto rec = files_->SaveAt("ID1", "", "", "", second, 0);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(ReadFileBytes(AttachDir() / "ID1"), "second");
  EXPECT_EQ(rec->Name, "ID1");
  EXPECT_EQ(rec->MIME, "application/octet-stream");
  EXPECT_EQ(Record("ID1").SessionID, "");
  EXPECT_EQ(Record("ID1").Size, 6);

  // A failing stream leaves no file and no record.
  StringReader broken(std::string(1 << 20, 'x'));
  // Breaks off at 300000 of 1048576 bytes, when part of the data has already been delivered for
  // writing.
  broken.fail_after_ = 300000;
  auto fail = files_->SaveAt("ID2", "", "b.bin", "", broken, 0);
  ASSERT_FALSE(fail.has_value());
  // The reader's own error comes through unchanged. The upload handler depends on the same split
  // between a failing body and a failing disk.
  EXPECT_EQ(fail.error().Text(), "read failed");
  EXPECT_FALSE(fs::exists(AttachDir() / "ID2"));
  EXPECT_FALSE(st_->Attachment("ID2").has_value());

  // A record that cannot be written takes its file with it.
  ASSERT_TRUE(st_->Close());
  StringReader late("bytes");
  auto noDB = files_->SaveAt("ID3", "", "c.bin", "", late, 0);
  ASSERT_FALSE(noDB.has_value());
  EXPECT_FALSE(fs::exists(AttachDir() / "ID3"));
  EXPECT_EQ(Files(), std::vector<std::string>{"ID1"});
}

// Saving again under an existing id must not touch the old file until the new stream has been read
// to its end and found within the limit. Writing in place would fail both rows.
TEST_F(FilesTest, AFailedRewriteKeepsTheGoodCopy) {
  StringReader good("the good copy");
  ASSERT_TRUE(files_->SaveAt("KEEP", "S1", "k.txt", "", good, 0));
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<size_t> failAfter;
  };
  // Both streams are passed with a declared size of 0, so the excess byte of the second is found
  // only while copying, not by the check made beforehand.
  const Case cases[] = {
      {"the stream breaks", std::string(1 << 20, 'x'), 300000},
      {"the stream is too long", std::string(kMaxAttachmentSize + 1, 'y'), std::nullopt},
  };
  for (const Case& c : cases) {
    StringReader again(c.bytes);
    again.fail_after_ = c.failAfter;
    EXPECT_FALSE(files_->SaveAt("KEEP", "S1", "k.txt", "", again, 0)) << c.name;
    EXPECT_EQ(ReadFileBytes(AttachDir() / "KEEP"), "the good copy") << c.name;
    // Still the 13 bytes of "the good copy": the record has to stay in step with the file that was
    // kept.
    EXPECT_EQ(Record("KEEP").Size, 13) << c.name;
    EXPECT_EQ(Files(), std::vector<std::string>{"KEEP"}) << c.name;  // no temporary file left
  }
}

// A reader that stops at its first read until released.
class GateReader : public base::Reader {
 public:
  explicit GateReader(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // The lock guards both flags and the wait below releases it, so Open and WaitStarted can get
    // in while a read is held up. Once open_ is set it stays set, and later reads pass straight
    // through.
    std::unique_lock lk(mu_);
    started_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
    size_t k = std::min(n, s_.size() - pos_);
    s_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns true as soon as the first read has begun and false when the time runs out. A test can
  // therefore use it to prove that a read has not happened.
  bool WaitStarted(std::chrono::milliseconds t) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, t, [&] { return started_; });
  }
  bool started() {
    std::lock_guard lk(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false, open_ = false;
  std::string s_;
  size_t pos_ = 0;
};

TEST_F(FilesTest, OneWriterPerId) {
  GateReader a("AAAA"), b("BBBBBB");
  std::thread ta([&] { EXPECT_TRUE(files_->SaveAt("SAME", "", "a", "", a, 0)); });
  // Makes sure that the first writer is inside its read, and so holds the id, before the second
  // thread starts. Without this wait either of the two could come first.
  ASSERT_TRUE(a.WaitStarted(5s));
  std::thread tb([&] { EXPECT_TRUE(files_->SaveAt("SAME", "", "b", "", b, 0)); });
  // Another id is not held up by the busy one.
  StringReader other("other");
  // Runs on the test's own thread while the first writer is blocked. One lock shared by all ids
  // would hang here.
  EXPECT_TRUE(files_->SaveAt("OTHER", "", "o", "", other, 0));
  // The second writer of the busy id waits for the first to finish.
  EXPECT_FALSE(b.WaitStarted(200ms));
  a.Open();
  ASSERT_TRUE(b.WaitStarted(5s));
  b.Open();
  ta.join();
  tb.join();
  // The writer that finished last wins completely: the bytes and the record's name both come from
  // it, not a mixture of the two.
  EXPECT_EQ(ReadFileBytes(AttachDir() / "SAME"), "BBBBBB");
  EXPECT_EQ(Record("SAME").Name, "b");
}

// Bytes fetched for a session are recorded only while the session exists,
// in one statement with the check: a delete of the session between the
// write and the record leaves neither record nor file (the check used to be
// a read before the write, and a delete after it left both behind).
TEST_F(FilesTest, RecordInSessionAgainstADelete) {
  for (const bool deleteFirst : {true, false}) {
    SCOPED_TRACE(deleteFirst ? "deleted before the record" : "deleted after the record");
    const std::string sid = model::NewID(), id = model::NewID();
    ASSERT_TRUE(st_->CreateSession(MakeSession(sid)));
    // WriteFile and RecordInSession are called separately here, so the test holds the id's lock
    // across both, as the upload handler does. It is released at the end of each round, and each
    // round uses a new id.
    Attachments::WriteLock lock(*files_, id);
    StringReader bytes("fetched bytes");
    auto file = files_->WriteFile(id, bytes, 0);
    ASSERT_TRUE(file);
    if (deleteFirst) {
      // The session disappears between the two steps, when the file exists but no record points to
      // it yet.
      ASSERT_TRUE(st_->DeleteSessionWithAttachments(sid));
      auto rec = files_->RecordInSession(id, sid, "f.txt", "", *file);
      ASSERT_FALSE(rec);
      // The vanished session is reported as a missing attachment, and the checks below show that
      // RecordInSession also removed the file it had been given.
      EXPECT_EQ(rec.error().Text(), "ATTACHMENT_NOT_FOUND: attachment not found");
      EXPECT_FALSE(st_->Attachment(id));
      EXPECT_FALSE(fs::exists(file->path));
    } else {
      ASSERT_TRUE(files_->RecordInSession(id, sid, "f.txt", "", *file));
      EXPECT_EQ(Record(id).SessionID, sid);
      // In this order the record exists already, so the delete finds it, drops it and returns the
      // file's path. Without that path nothing would lead to the file any more.
      auto paths = st_->DeleteSessionWithAttachments(sid);
      ASSERT_TRUE(paths);
      EXPECT_EQ(*paths, std::vector<std::string>{file->path});
      EXPECT_FALSE(st_->Attachment(id));
    }
  }
}

TEST_F(AttachmentsTest, LoadAttachments) {
  json a = UploadFile("a.png", "image/png", "A");
  json b = UploadFile("b.txt", "text/plain", "BB");
  // Asked for in the reverse of the upload order: the result follows the list of ids and not the
  // order of storage.
  auto list = app_->attachments().Load({b["id"], a["id"]});
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(model::ToJSON((*list)[0]), b);
  EXPECT_EQ(model::ToJSON((*list)[1]), a);
  EXPECT_EQ((*list)[1].BlobID, "");

  // One unknown id in the middle fails the whole call; the two good attachments are not returned
  // as a partial list.
  auto bad = app_->attachments().Load({a["id"], "UNKNOWN", b["id"]});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "ATTACHMENT_NOT_FOUND: attachment not found");
  auto none = app_->attachments().Load({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(UploadPurposeTest, Table) {
  struct Case {
    std::string name, mime, purpose;
  };
  // PDF, Word and PowerPoint extensions count in any case, unless the type begins with "image/".
  // That prefix needs its slash, so "image" alone changes nothing. The extension must follow a dot
  // in the last path element: neither "dir.pdf/readme" nor plain "pdf" has one.
  const Case cases[] = {
      {"report.PPTX", "application/octet-stream", "rich_layout_recognition"},
      {"page.pdf", "image/png", "user_data"},
      {"notes.txt", "", "user_data"},
      {"a.doc", "", "rich_layout_recognition"},
      {"a.docx", "", "rich_layout_recognition"},
      {"a.ppt", "", "rich_layout_recognition"},
      {"scan.Pdf", "application/pdf", "rich_layout_recognition"},
      {"sheet.xlsx", "", "user_data"},
      {"dir.pdf/readme", "", "user_data"},
      {"pdf", "", "user_data"},
      {"x.pdf", "image/", "user_data"},
      {"x.pdf", "image", "rich_layout_recognition"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Attachments::UploadPurpose(c.name, c.mime), c.purpose) << c.name << " " << c.mime;
  }
}

// Adds a fake LLM service and a client pointed at it, so the tests can count the uploads and look
// at what was sent.
class FileIDTest : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    client_ = vantrel::New(llm_.Start(), "test-key");
  }
  void TearDown() override {
    // Stopped before the base fixture is torn down, in the reverse of the set-up order.
    llm_.Stop();
    FilesTest::TearDown();
  }
  base::Result<std::string> Ensure(const model::Attachment& a) {
    // The last argument is the way to fetch bytes that are not on disk. Here it always fails, so
    // an attachment without a local file ends in the not-found error.
    return files_->EnsureFileID(
        base::Context::Background(), client_, a,
        [](const base::Context&, const model::Attachment&, const std::string&)
            -> base::Result<model::StoredAttachment> { return base::Fail(AttachmentNotFound()); });
  }

  testsupport::FakeLLM llm_;
  vantrel::Client client_;
};

TEST_F(FileIDTest, UploadsOnceAndReusesWithinSixDays) {
  StringReader body("%PDF-1.7 bytes");
  auto rec = files_->SaveAt("DOC1", "S", "report.pdf", "", body, 0);
  ASSERT_TRUE(rec.has_value());
  model::Attachment a = SharedAttachment(*rec);

  const int64_t before = model::NowMS();
  auto id = Ensure(a);
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  // The fake service numbers its uploads from 1, so the id also tells which upload it came from.
  EXPECT_EQ(*id, "file_1");
  auto uploads = llm_.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_NE(uploads[0].Find("purpose"), nullptr);
  EXPECT_EQ(uploads[0].Find("purpose")->data, "rich_layout_recognition");
  ASSERT_NE(uploads[0].Find("file"), nullptr);
  EXPECT_EQ(uploads[0].Find("file")->filename, "report.pdf");
  EXPECT_EQ(uploads[0].Find("file")->data, "%PDF-1.7 bytes");
  model::StoredAttachment stored = Record("DOC1");
  EXPECT_EQ(stored.FileID, "file_1");
  EXPECT_GE(stored.FileUploadedAt, before);

  // Within the window the id is reused without asking the service.
  auto again = Ensure(a);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, "file_1");
  EXPECT_EQ(llm_.Uploads().size(), 1u);

  const int64_t day = 86'400'000;
  struct Case {
    int64_t age;
    bool reused;
  };
  // One second on either side of the six days. The age keeps growing while the test runs, and the
  // margin of 1000 ms keeps the second row inside the window for the short time until Ensure reads
  // the clock.
  const Case cases[] = {{5 * day, true}, {6 * day - 1000, true}, {6 * day + 1000, false}};
  for (const Case& c : cases) {
    const int64_t at = model::NowMS() - c.age;
    // Overwrites id and time directly, so each row starts from "file_old" at its own age, whatever
    // the row before it left.
    ASSERT_TRUE(st_->SetAttachmentFileID("DOC1", "file_old", at));
    size_t n = llm_.Uploads().size();
    auto got = Ensure(a);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    if (c.reused) {
      EXPECT_EQ(*got, "file_old") << c.age;
      EXPECT_EQ(llm_.Uploads().size(), n) << c.age;
      // Reuse does not renew the time. The window runs from the upload itself and not from the
      // last use.
      EXPECT_EQ(Record("DOC1").FileUploadedAt, at) << c.age;
    } else {
      // Only the first upload has happened when the expired row runs, so n is 1 and the new id
      // must be "file_2".
      EXPECT_EQ(*got, "file_" + std::to_string(n + 1)) << c.age;
      EXPECT_EQ(llm_.Uploads().size(), n + 1) << c.age;
      EXPECT_EQ(Record("DOC1").FileID, *got);
      // For the expired row, at is six days and one second before now, so this bound is about two
      // seconds ago: the time must have been set afresh by the new upload.
      EXPECT_GT(Record("DOC1").FileUploadedAt, at + 6 * day - 1000) << c.age;
    }
  }
  // An id without an upload time is never reused.
  ASSERT_TRUE(st_->SetAttachmentFileID("DOC1", "file_untimed", 0));
  auto untimed = Ensure(a);
  ASSERT_TRUE(untimed.has_value());
  EXPECT_NE(*untimed, "file_untimed");
}

TEST_F(FileIDTest, PurposeImagesAndMissingBytes) {
  StringReader img("png");
  // Name and type disagree on purpose. The ".pdf" alone would give rich_layout_recognition, but
  // the image type takes precedence and makes it user_data.
  auto rec = files_->SaveAt("IMG1", "", "page.pdf", "image/png", img, 0);
  ASSERT_TRUE(rec.has_value());
  ASSERT_TRUE(Ensure(SharedAttachment(*rec)).has_value());
  ASSERT_EQ(llm_.Uploads().size(), 1u);
  EXPECT_EQ(llm_.Uploads()[0].Find("purpose")->data, "user_data");

  // Imported without content: no id, no error, no upload.
  model::StoredAttachment imported;
  imported.ID = "IMP1";
  imported.Name = "x.pdf";
  imported.MIME = "application/pdf";
  ASSERT_TRUE(st_->PutAttachment(imported));
  // An empty id together with success means that there is nothing to upload. Callers have to tell
  // it from an error, which is what a lost file gives below.
  auto empty = Ensure(SharedAttachment(imported));
  ASSERT_TRUE(empty.has_value()) << empty.error().Text();
  EXPECT_EQ(*empty, "");

  // No record, or a record whose file is gone: without sync the bytes
  // cannot be had.
  model::Attachment unknown;
  unknown.ID = "NOPE";
  auto u = Ensure(unknown);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().Text(), "ATTACHMENT_NOT_FOUND: attachment not found");
  fs::remove(AttachDir() / "IMG1");
  // Clears the id stored by the upload above. It is only moments old and would otherwise be reused
  // without the missing file being noticed.
  ASSERT_TRUE(st_->SetAttachmentFileID("IMG1", "", 0));
  auto gone = Ensure(SharedAttachment(*rec));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Text(), "ATTACHMENT_NOT_FOUND: attachment not found");
  // Still the one upload from the start of the test: none of the three later calls reached the
  // service.
  EXPECT_EQ(llm_.Uploads().size(), 1u);
}

TEST_F(FileIDTest, FailedUploadKeepsTheRecord) {
  StringReader body("text");
  auto rec = files_->SaveAt("T1", "", "n.txt", "", body, 0);
  ASSERT_TRUE(rec.has_value());
  // Seven days, a day past the window, so that Ensure has to upload again and runs into the queued
  // failure.
  const int64_t old = model::NowMS() - 7 * 86'400'000LL;
  ASSERT_TRUE(st_->SetAttachmentFileID("T1", "file_prev", old));
  llm_.QueueFiles(testsupport::FakeReply::Error(500, "storage unavailable"));
  auto r = Ensure(SharedAttachment(*rec));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "vantrel api: 500 storage unavailable");
  // The expired id and its old time both stay. As the time is not renewed, the record still counts
  // as expired and a later call will try the upload again.
  EXPECT_EQ(Record("T1").FileID, "file_prev");
  EXPECT_EQ(Record("T1").FileUploadedAt, old);
}

}  // namespace
}  // namespace chatsvr
