// Attachment transfers: upload tickets, the byte endpoints on this host, and
// the size and digest checks when an upload is finished.
//
// Files live under <data>/attachments/<2 hex>/<object key>; a name is never
// taken from a request. An upload is written to "<key>.part", synced,
// renamed and the folder synced before the storage records it, so a kill at
// any moment leaves either no record or a complete file (a stray file is
// removed by the start-up sweep).
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "core/base/fs.h"
#include "core/base/log.h"
#include "core/httpx/multipart.h"
#include "core/model/id.h"
#include "syncsvr/service.h"

namespace syncsvr {

using json = nlohmann::json;
using base::Result;

namespace {

// True for exactly n lowercase hex digits; uppercase is refused, so digests can later be compared
// as plain strings. ServeUpload also relies on it to keep separators and dots out of the key it
// builds a path from.
bool IsHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Incremental digest with its lowercase hex result.
class Digest {
 public:
  explicit Digest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, md, nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  void Update(const char* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  // Finishes the digest, so it is called once, after the last Update. SHA-256 gives 64 digits and
  // MD5 gives 32, the lengths UploadURL demands of the announced values.
  std::string Hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, d, &n);
    return ToHex(d, n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// A rename is durable only once the folder holding the entry is synced; syncing the file alone
// does not cover its name.
Result<void> SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::Sys("open " + dir + ": " + std::strerror(errno), errno));
  int rc = ::fsync(fd);
  // Saved at once, because close may overwrite errno before the message is built.
  int err = errno;
  ::close(fd);
  if (rc != 0) return base::Fail(base::Error::Sys("fsync " + dir + ": " + std::strerror(err), err));
  return {};
}

std::string QueryEscape(std::string_view s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: 0xC3 has to index digits 12 and 3 to give "%C3", where a signed
  // char would shift to a negative index. A space becomes "%20", not "+".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

}  // namespace

// An unknown attachment is a normal answer here, exists false, and only a bad id or a storage
// failure is an error.
Result<json> Service::HeadAttachment(Call& c) {
  auto id = wire::ID(c.body, "attachmentId");
  if (!id) return base::Fail(id.error());
  auto a = st_->GetAttachment(*id);
  if (!a) return base::Fail(a.error());
  return json{{"exists", a->has_value()}};
}

// Checks the announced upload and stores it as a ticket; no bytes move yet. The client then sends
// them to the returned url, where ServeUpload finds the ticket by its key, and calls FinishUpload
// to turn it into an attachment.
Result<json> Service::UploadURL(Call& c) {
  auto id = wire::ID(c.body, "id");
  if (!id) return base::Fail(id.error());
  auto sid = wire::ID(c.body, "sessionId");
  if (!sid) return base::Fail(sid.error());
  auto name = wire::String(c.body, "name", false, 1024);
  if (!name) return base::Fail(name.error());
  auto mime = wire::String(c.body, "mime", false, 255);
  if (!mime) return base::Fail(mime.error());
  auto sha = wire::String(c.body, "sha256", true, 64);
  if (!sha) return base::Fail(sha.error());
  auto md5 = wire::String(c.body, "md5", false, 32);
  if (!md5) return base::Fail(md5.error());
  if (!IsHex(*sha, 64)) return base::Fail(wire::BadRequest("sha256 must be 64 lowercase hex digits"));
  // An empty md5 is accepted, and FinishUpload then leaves that comparison out.
  if (!md5->empty() && !IsHex(*md5, 32)) return base::Fail(wire::BadRequest("md5 must be 32 lowercase hex digits"));
  auto size = c.body.find("size");
  if (size == c.body.end() || !size->is_number_integer()) return base::Fail(wire::BadRequest("size must be an integer"));
  const int64_t n = size->get<int64_t>();
  // FinishUpload reads a negative received size as "nothing uploaded yet", so real sizes start at
  // zero; an empty file is allowed.
  if (n < 0) return base::Fail(wire::BadRequest("size must not be negative"));
  if (n > opt_.maxAttachmentBytes) {
    return base::Fail(Refusal("StorageLimit", "attachments are limited to " +
                                                  std::to_string(opt_.maxAttachmentBytes) + " bytes"));
  }
  auto have = st_->GetAttachment(*id);
  if (!have) return base::Fail(have.error());
  // No ticket is made in this case, and the name and type come from the stored attachment, not
  // from this request.
  if (*have) return json{{"alreadyExists", true}, {"name", (*have)->name}, {"mime", (*have)->mime}};

  UploadTicket t;
  // ServeUpload accepts only keys of 32 hex digits, so this length and that check must change
  // together.
  t.key = RandomHex(16);
  t.attachmentId = *id;
  t.sessionId = *sid;
  t.deviceId = c.device;
  t.name = *name;
  t.mime = *mime;
  t.size = n;
  t.sha256 = *sha;
  t.md5 = *md5;
  // NowMS counts milliseconds and the option seconds: a lifetime of 3600 adds 3,600,000.
  t.expiresAt = model::NowMS() + opt_.uploadLifetimeSec * 1000;
  if (auto r = st_->PutUpload(t); !r) return base::Fail(r.error());
  return json{{"url", "v1/transfer/up/" + t.key},
              {"method", opt_.multipartUploads ? "POST" : "PUT"},
              {"headers", json::object()},
              {"multipart", opt_.multipartUploads},
              {"objectKey", t.key},
              {"expiresAt", t.expiresAt},
              {"name", t.name},
              {"mime", t.mime}};
}

// Receives the bytes for a ticket, hashing them while they are written, and records size, digests
// and path in the storage. It enforces only the upper size limit; whether the bytes are the
// announced ones is decided in FinishUpload.
void Service::ServeUpload(httpx::Request& req, httpx::ResponseWriter& w, const std::string& key) {
  auto dev = Authenticate(req);
  if (!dev) return wire::WriteError(w, dev.error());
  if (!IsHex(key, 32)) return wire::Write(w, 404, wire::Refuse("UploadNotFound", "no such upload"));
  auto t = st_->GetUpload(key);
  if (!t) return wire::WriteError(w, t.error());
  // A missing ticket, another device's ticket and an expired one get the same answer, so a device
  // learns nothing about keys that are not its own.
  if (!*t || (*t)->deviceId != *dev || (*t)->expiresAt <= model::NowMS()) {
    return wire::Write(w, 404, wire::Refuse("UploadNotFound", "no such upload"));
  }
  const UploadTicket& ticket = **t;
  // A multipart form: its text fields must name this upload, and the bytes
  // are the part "file", read as they arrive like a raw body.
  base::Reader* src = req.body;
  // Declared outside the block below because src will point to a part obtained from it, and the
  // reader is needed again after the copy loop.
  std::optional<httpx::MultipartReader> form;
  if (req.headers.Get("Content-Type").starts_with("multipart/")) {
    auto boundary = httpx::FormDataBoundary(req.headers.Get("Content-Type"));
    if (!boundary) return wire::Write(w, 400, wire::Refuse("BadRequest", boundary.error().Text()));
    form.emplace(*req.body, *boundary);
    src = nullptr;
    while (!src) {
      auto part = form->NextPart();
      if (!part) return wire::Write(w, 400, wire::Refuse("BadRequest", part.error().Text()));
      if (!*part) return wire::Write(w, 400, wire::Refuse("BadRequest", "the form has no part \"file\""));
      if ((*part)->name() == "file") {
        src = *part;
        break;
      }
      // One byte more than the limit, so a field of exactly 4096 bytes passes while a longer one
      // fills the buffer to 4097 and is refused without being read to its end.
      std::string value(4097, '\0');
      size_t got = 0;
      while (got < value.size()) {
        auto n = (*part)->Read(value.data() + got, value.size() - got);
        if (!n) return wire::Write(w, 400, wire::Refuse("BadRequest", n.error().Text()));
        if (*n == 0) break;
        got += *n;
      }
      if (got > 4096) return wire::Write(w, 400, wire::Refuse("BadRequest", "form field too long"));
      value.resize(got);
      const std::string& field = (*part)->name();
      // Only these two fields are compared; others ahead of the file are read and dropped.
      if ((field == "id" && value != ticket.attachmentId) || (field == "sessionId" && value != ticket.sessionId)) {
        return wire::Write(w, 400, wire::Refuse("BadRequest", "the form's " + field + " is not this upload's"));
      }
    }
  }
  const std::filesystem::path root(opt_.dataDir);
  // A file of its own for every attempt, so two uploads to one ticket never
  // write into the same file; the storage keeps the last and hands back the
  // one it replaced.
  const std::string rel = std::string(kAttachmentDir) + "/" + key.substr(0, 2) + "/" + key + "-" + RandomHex(4);
  // The first two digits of the key pick the subfolder, which spreads the files over at most 256
  // folders.
  const std::string dir = (root / kAttachmentDir / key.substr(0, 2)).string();
  if (auto r = base::fs::MkdirAll(dir, 0700); !r) return wire::WriteError(w, r.error());
  const std::string final = (root / rel).string();
  // The temporary name sits in the same folder as the final one, so the rename stays within one
  // file system and is atomic.
  const std::string part = final + ".part";

  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return wire::WriteError(w, base::Error::Sys("create " + part + ": " + std::strerror(errno), errno));
  Digest sha(EVP_sha256()), md5(EVP_md5());
  int64_t got = 0;
  std::string fail;
  // The status also selects the refusal code below and whether the failure is logged: 500 stands
  // for trouble on this host, 400 for a body that cannot be read, 413 for too many bytes.
  int failStatus = 500;
  std::string buf(256 * 1024, '\0');
  while (true) {
    auto n = src->Read(buf.data(), buf.size());
    if (!n) {
      fail = "reading the body: " + n.error().Text();
      failStatus = 400;
      break;
    }
    if (*n == 0) break;
    got += static_cast<int64_t>(*n);
    // Tested before the chunk is written, so the file never grows past the announced size. With
    // 300000 announced, reads of 262144 and 37856 bytes pass, and one further byte makes 300001
    // and fails. A body that is too short passes here and is caught by FinishUpload.
    if (got > ticket.size) {
      fail = "more bytes than announced";
      failStatus = 413;
      break;
    }
    sha.Update(buf.data(), *n);
    md5.Update(buf.data(), *n);
    // write may take only part of the chunk, so off advances by what was accepted; an interrupted
    // call is repeated from the same offset.
    for (size_t off = 0; off < *n;) {
      ssize_t wr = ::write(fd, buf.data() + off, *n - off);
      if (wr < 0 && errno == EINTR) continue;
      if (wr < 0) {
        fail = std::string("write: ") + std::strerror(errno);
        break;
      }
      off += static_cast<size_t>(wr);
    }
    // The break above leaves only the write loop; this one ends the copy.
    if (!fail.empty()) break;
  }
  // A form must end with its closing boundary: a cut body is no upload.
  while (fail.empty() && form) {
    // Parts after the file are skipped until the reader reports the end of the form.
    auto part = form->NextPart();
    if (!part) {
      fail = "reading the body: " + part.error().Text();
      failStatus = 400;
    } else if (!*part) {
      break;
    }
  }
  // The order matters: contents first, then the name, then the folder, and the storage record
  // last. Renaming before the sync could leave a complete-looking name on incomplete data after a
  // crash.
  if (fail.empty() && ::fsync(fd) != 0) fail = std::string("fsync: ") + std::strerror(errno);
  ::close(fd);
  if (fail.empty() && ::rename(part.c_str(), final.c_str()) != 0) fail = std::string("rename: ") + std::strerror(errno);
  if (fail.empty()) {
    if (auto r = SyncDir(dir); !r) fail = r.error().Text();
  }
  if (!fail.empty()) {
    ::unlink(part.c_str());
    if (failStatus == 500) base::Log("sync service: upload " + key + ": " + fail);
    return wire::Write(w, failStatus,
                       wire::Refuse(failStatus == 413 ? "SizeMismatch" : failStatus == 400 ? "BadRequest" : "Unknown",
                                    fail));
  }
  auto old = st_->SetUploadReceived(key, got, sha.Hex(), md5.Hex(), rel);
  if (!old) {
    ::unlink(final.c_str());
    return wire::WriteError(w, old.error());
  }
  // The replaced file goes only after the storage points to the new one, so the record does not
  // name a file already removed.
  RemoveFile(*old);
  wire::Write(w, 200, wire::Ok(json{{"size", got}}));
}

// Compares what ServeUpload recorded with what UploadURL was told, then turns the ticket into an
// attachment. The size and digest in this request are optional extra checks and never replace the
// announced ones.
Result<json> Service::FinishUpload(Call& c) {
  auto id = wire::ID(c.body, "id");
  if (!id) return base::Fail(id.error());
  auto key = wire::String(c.body, "objectKey", true, 64);
  if (!key) return base::Fail(key.error());
  auto sha = wire::String(c.body, "sha256", false, 64);
  if (!sha) return base::Fail(sha.error());
  auto size = c.body.find("size");
  if (size != c.body.end() && !size->is_number_integer()) return base::Fail(wire::BadRequest("size must be an integer"));
  // The key serves only as a lookup value here; the file's path comes from the ticket, so no
  // format check is needed.
  auto t = st_->GetUpload(*key);
  if (!t) return base::Fail(t.error());
  if (!*t || (*t)->deviceId != c.device || (*t)->attachmentId != *id || (*t)->expiresAt <= model::NowMS()) {
    // An expired ticket is the sweep's: its bytes may be going right now.
    return base::Fail(Refusal("UploadNotFound", "no such upload"));
  }
  const UploadTicket& ticket = **t;
  // The ticket exists but ServeUpload has not recorded a completed body for it.
  if (ticket.receivedSize < 0) return base::Fail(Refusal("UploadNotFound", "nothing was uploaded for " + *key));
  std::string mismatch;
  // Size is judged before the digests, so a truncated upload is reported as SizeMismatch although
  // its digest differs as well.
  if (ticket.receivedSize != ticket.size ||
      (size != c.body.end() && size->get<int64_t>() != ticket.receivedSize)) {
    mismatch = "SizeMismatch";
  } else if (ticket.receivedSha256 != ticket.sha256 || (!sha->empty() && *sha != ticket.receivedSha256) ||
             (!ticket.md5.empty() && ticket.md5 != ticket.receivedMd5)) {
    mismatch = "ChecksumMismatch";
  }
  if (!mismatch.empty()) {
    // The bytes are not what was announced: drop them and the ticket; the
    // client starts over with a new upload.
    auto path = st_->DeleteUpload(*key);
    // A failed delete does not change the answer: the client still hears about the mismatch.
    if (path) RemoveFile(*path);
    return base::Fail(Refusal(mismatch, mismatch == "SizeMismatch"
                                            ? "the uploaded size differs from the announced size"
                                            : "the uploaded bytes do not match the announced digest"));
  }
  AttachmentRecord a{ticket.attachmentId, ticket.sessionId, ticket.name, ticket.mime, ticket.receivedSha256,
                     ticket.receivedSize, ticket.path, model::NowMS()};
  auto added = st_->FinishUpload(*key, a);
  if (!added) return base::Fail(added.error());
  // Losing this race is still a success for the client, since the attachment exists; only this
  // upload's own file is surplus.
  if (!*added) RemoveFile(ticket.path);  // another upload of the same attachment won
  return json{{"id", a.id}, {"size", a.size}, {"sha256", a.sha256}};
}

Result<json> Service::DownloadURL(Call& c) {
  auto id = wire::ID(c.body, "attachmentId");
  if (!id) return base::Fail(id.error());
  auto a = st_->GetAttachment(*id);
  if (!a) return base::Fail(a.error());
  if (!*a) return base::Fail(Refusal("AttachmentNotFound", "attachment not found"));
  // The id becomes a path segment, so it is escaped; the url is relative, like the one for
  // uploads.
  return json{{"url", "v1/transfer/down/" + QueryEscape(*id)},
              {"method", "GET"},
              {"name", (*a)->name},
              {"mime", (*a)->mime}};
}

// Streams a stored attachment to an authenticated device; the file's location comes from the
// storage record, not from the id in the request.
void Service::ServeDownload(httpx::Request& req, httpx::ResponseWriter& w, const std::string& id) {
  auto dev = Authenticate(req);
  if (!dev) return wire::WriteError(w, dev.error());
  if (!wire::ValidID(id)) return wire::Write(w, 404, wire::Refuse("AttachmentNotFound", "attachment not found"));
  auto a = st_->GetAttachment(id);
  if (!a) return wire::WriteError(w, a.error());
  if (!*a) return wire::Write(w, 404, wire::Refuse("AttachmentNotFound", "attachment not found"));
  const std::string path = (std::filesystem::path(opt_.dataDir) / (*a)->path).string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return wire::WriteError(w, base::Error::Sys("open " + (*a)->path + ": " + std::strerror(errno), errno));
  }
  struct stat sb {};
  ::fstat(fd, &sb);
  // The bytes go out as an opaque download whatever the stored type says;
  // the name and type travel in headers of their own.
  w.header().Set("Content-Type", "application/octet-stream");
  // Taken from the open file, not from the record, so the header describes the file being sent.
  w.header().Set("Content-Length", std::to_string(sb.st_size));
  w.header().Set("Content-Disposition", "attachment");
  w.header().Set("X-Content-Type-Options", "nosniff");
  // Percent-escaping keeps line breaks and non-ASCII bytes out of the header; the receiver has to
  // decode both values.
  w.header().Set("X-Attachment-Name", QueryEscape((*a)->name));
  w.header().Set("X-Attachment-Mime", QueryEscape((*a)->mime));
  w.WriteHeader(200);
  std::string buf(256 * 1024, '\0');
  // HEAD gets the same headers, length included, but no body.
  while (req.method != "HEAD") {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the file. On an error the 200 has already gone out, so all that is left
    // is to stop sending.
    if (n <= 0) break;
    if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) break;
  }
  ::close(fd);
}

}  // namespace syncsvr
