// The two attachment endpoints: POST /api/attachments (a multipart upload
// streamed straight into the attachment's file) and GET
// /api/attachments/{id} (the bytes, served in the safe form of ServeFormFor).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "core/apierr/apierr.h"
#include "core/chatsvr/core/app.h"
#include "core/chatsvr/engine/attachments.h"
#include "core/httpx/json.h"
#include "core/httpx/multipart.h"
#include "core/httpx/serve_content.h"
#include "core/model/id.h"

namespace chatsvr {

namespace {

// A request whose declared length exceeds the largest attachment by more
// than this cannot hold an acceptable upload and is refused unread.
constexpr int64_t kUploadOverhead = 1 << 20;
// Parts other than the file: each value held in memory, all of them
// together (values and ignored parts), and how many parts a form may have.
constexpr size_t kMaxFormValue = 64 * 1024;
constexpr size_t kMaxFormOther = 8 << 20;
constexpr int kMaxParts = 1000;

base::Error BadUpload(std::string message) {
  return apierr::New(400, "BAD_UPLOAD", std::move(message));
}

// Passes reads on and keeps the reader's own failure, so that a broken
// upload body can be told from a failing disk.
class TrackingReader final : public base::Reader {
 public:
  explicit TrackingReader(base::Reader& r) : r_(r) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    auto k = r_.Read(buf, n);
    if (!k) err = k.error();
    return k;
  }
  std::optional<base::Error> err;

 private:
  base::Reader& r_;
};

// Reads a part that is not the file: into *value (at most kMaxFormValue
// bytes) or away, counting against *budget.
base::Result<void> ReadSmallPart(base::Reader& part, std::string* value, size_t* budget) {
  char buf[16 * 1024];
  for (;;) {
    auto n = part.Read(buf, sizeof buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return {};
    if (*n > *budget || (value && value->size() + *n > kMaxFormValue)) {
      return base::Fail("multipart: message too large");
    }
    *budget -= *n;
    if (value) value->append(buf, *n);
  }
}

// The last element of a slash-separated file name, as the uploading
// browser's path is no part of the name.
std::string BaseName(std::string name) {
  if (name.empty()) return name;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  size_t slash = name.find_last_of('/');
  if (slash != std::string::npos && name.size() > 1) name.erase(0, slash + 1);
  return name;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

ServeForm ServeFormFor(std::string_view stored) {
  std::string_view essence = stored.substr(0, stored.find(';'));
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) {
    essence.remove_prefix(1);
  }
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) {
    essence.remove_suffix(1);
  }
  const std::string type = Lower(essence);
  static constexpr std::string_view kInline[] = {
      "image/png",  "image/jpeg", "image/jpg",     "image/pjpeg",   "image/gif",
      "image/webp", "image/avif", "image/bmp",     "image/x-ms-bmp", "image/x-icon",
      "image/vnd.microsoft.icon", "application/pdf", "text/plain",
  };
  ServeForm f;
  if (std::find(std::begin(kInline), std::end(kInline), type) == std::end(kInline)) {
    f.contentType = "application/octet-stream";
    return f;
  }
  f.isInline = true;
  // The stored value keeps its parameters (a text's charset) unless it holds
  // anything that does not belong in a header.
  bool clean = std::all_of(stored.begin(), stored.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f;
  });
  f.contentType = clean ? std::string(stored) : type;
  return f;
}

std::string PathSegmentEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = std::isalnum(c) || std::string_view("-._~$&+:=@").find(ch) != std::string_view::npos;
    if (keep && c < 0x80) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void App::handleUploadAttachment(httpx::Request& r, httpx::ResponseWriter& w) {
  auto boundary = httpx::FormDataBoundary(r.headers.Get("Content-Type"));
  if (!boundary) return apierr::Write(w, BadUpload(boundary.error().Text()));
  if (r.body->ContentLength() > kMaxAttachmentSize + kUploadOverhead) {
    return apierr::Write(w, AttachmentTooLarge());
  }

  // The file part is written to its final place as it arrives; the record is
  // written only once the whole form has been read, with the "sessionId" of
  // the form (wherever it stands). Any failure removes the written file.
  struct Staged {
    std::string id, name, mime;
    Attachments::Written file;
    std::unique_ptr<Attachments::WriteLock> lock;
  };
  std::optional<Staged> staged;
  auto fail = [&](const base::Error& err) {
    if (staged) ::unlink(staged->file.path.c_str());
    apierr::Write(w, err);
  };

  httpx::MultipartReader form(*r.body, *boundary);
  std::optional<std::string> sessionID;
  size_t otherBudget = kMaxFormOther;
  for (int parts = 0;; ++parts) {
    auto next = form.NextPart();
    if (!next) return fail(BadUpload(next.error().Text()));
    httpx::MultipartPart* part = *next;
    if (part == nullptr) break;
    if (parts >= kMaxParts) return fail(BadUpload("multipart: message too large"));
    if (part->name() == "file" && part->hasFilename() && !staged) {
      Staged s;
      s.id = model::NewID();
      s.name = BaseName(part->filename());
      s.mime = part->contentType();
      s.lock = std::make_unique<Attachments::WriteLock>(*attachments_, s.id);
      // The part's size is not known before it has been read: the copy's
      // own limit catches an oversized file.
      TrackingReader body(*part);
      auto file = attachments_->WriteFile(s.id, body, 0);
      if (!file) {
        return fail(body.err ? BadUpload(body.err->Text()) : file.error());
      }
      s.file = *file;
      staged = std::move(s);
      continue;
    }
    std::string value;
    bool wanted = part->name() == "sessionId" && !part->hasFilename() && !sessionID;
    if (auto rd = ReadSmallPart(*part, wanted ? &value : nullptr, &otherBudget); !rd) {
      return fail(BadUpload(rd.error().Text()));
    }
    if (wanted) sessionID = std::move(value);
  }
  if (!staged) return fail(BadUpload("missing file field"));
  // A value in the query counts when the form has none.
  if (!sessionID) sessionID = r.Query("sessionId");
  auto rec = attachments_->Record(staged->id, *sessionID, staged->name, staged->mime, staged->file);
  if (!rec) return apierr::Write(w, rec.error());  // the file is already removed
  httpx::WriteJSON(w, 200, model::ToJSON(SharedAttachment(*rec)));
}

void App::handleGetAttachment(httpx::Request& r, httpx::ResponseWriter& w) {
  const std::string id = r.Param("id");
  auto rec = store_->Attachment(id);
  if (!rec && !apierr::AsAPI(rec.error())) return apierr::Write(w, rec.error());
  if (!rec || !IsRegularFile(rec->Path)) {
    // Only the sync service has the bytes: they are fetched now, under the
    // transfer's own time limit (which grows with the size), and kept.
    rec = fetchRemoteAttachment(baseCtx(), id);
    if (!rec) return apierr::Write(w, rec.error());
  }
  int fd = ::open(rec->Path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) {
    return apierr::Write(w, apierr::New(404, "ATTACHMENT_NOT_FOUND", "attachment file missing"));
  }

  ServeForm form = ServeFormFor(rec->MIME);
  httpx::Headers& h = w.header();
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Disposition", std::string(form.isInline ? "inline" : "attachment") +
                                   "; filename=\"" + PathSegmentEscape(rec->Name) + "\"");
  h.Set("Cache-Control", "private, max-age=31536000");
  h.Set("Content-Security-Policy", "sandbox");
  httpx::ServeBytes(w, r, form.contentType, static_cast<int64_t>(st.st_size),
                    [fd](int64_t start, int64_t length, httpx::ResponseWriter& out) {
                      std::vector<char> buf(64 * 1024);
                      while (length > 0) {
                        size_t want = static_cast<size_t>(std::min<int64_t>(length, buf.size()));
                        ssize_t n = ::pread(fd, buf.data(), want, start);
                        if (n < 0 && errno == EINTR) continue;
                        // The header is out; a short file can only cut the body.
                        if (n <= 0) return false;
                        if (!out.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) {
                          return false;
                        }
                        start += n;
                        length -= n;
                      }
                      return true;
                    });
  ::close(fd);
}

}  // namespace chatsvr
