// Local attachments: their bytes in files named by id under
// <data>/attachments, their records in the store, and the LLM service's copy
// of each file.
//
// Every write of an attachment's file goes through saveAttachmentAt's steps
// while holding that id's writer lock, so a file is never written by two
// writers at once, and a failed write leaves neither a file without a record
// nor a truncated file under a record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/apierr/apierr.h"
#include "core/base/fs.h"
#include "core/chatsvr/core/app.h"
#include "core/chatsvr/engine/attachments.h"
#include "core/httpx/mime.h"
#include "core/model/id.h"
#include "core/vantrel/client.h"

namespace chatsvr {

namespace {

base::Error SysErr(const std::string& op, const std::string& path, int err) {
  return base::Error::Sys(op + " " + path + ": " + std::strerror(err), err);
}

bool ValidAttachmentID(const std::string& id) {
  // The id names a file directly inside the attachments folder.
  return !id.empty() && id != "." && id != ".." &&
         id.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

// Reads a file from its start; owns the descriptor.
class FileReader final : public base::Reader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override { ::close(fd_); }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  base::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t k = ::read(fd_, buf, n);
      if (k >= 0) return static_cast<size_t>(k);
      if (errno != EINTR) return base::Fail(base::Error::Sys(std::strerror(errno), errno));
    }
  }

 private:
  int fd_;
};

base::Result<void> WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::Sys(std::strerror(errno), errno));
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
  return {};
}

}  // namespace

base::Error AttachmentNotFound() {
  return apierr::New(404, "ATTACHMENT_NOT_FOUND", "attachment not found");
}

base::Error AttachmentTooLarge() {
  return apierr::New(413, "FILE_TOO_LARGE", "attachment is too large");
}

base::Result<std::unique_ptr<base::Reader>> OpenFileReader(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(SysErr("open", path, errno));
  return std::unique_ptr<base::Reader>(std::make_unique<FileReader>(fd));
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}


model::Attachment SharedAttachment(const model::StoredAttachment& s) {
  model::Attachment a;
  a.ID = s.ID;
  a.Name = s.Name;
  a.MIME = s.MIME;
  a.Size = s.Size;
  a.IsImage = s.IsImage;
  return a;
}

App::AttachmentLockGuard::AttachmentLockGuard(App& app, std::string id)
    : app_(app), id_(std::move(id)) {
  {
    std::lock_guard lk(app_.attachLocksMu_);
    auto& slot = app_.attachLocks_[id_];
    if (!slot) slot = std::make_unique<AttachmentLock>();
    slot->users++;
    lock_ = slot.get();
  }
  lock_->mu.lock();
}

App::AttachmentLockGuard::~AttachmentLockGuard() {
  lock_->mu.unlock();
  std::lock_guard lk(app_.attachLocksMu_);
  if (--lock_->users == 0) app_.attachLocks_.erase(id_);
}

bool App::hasSyncClient() const { return Sync() != nullptr; }

base::Result<App::WrittenAttachment> App::writeAttachmentFile(const std::string& id,
                                                              base::Reader& r,
                                                              int64_t declaredSize) {
  if (!ValidAttachmentID(id)) {
    return base::Fail(apierr::New(400, "INVALID_ATTACHMENT", "invalid attachment id"));
  }
  if (declaredSize > kMaxAttachmentSize) return base::Fail(AttachmentTooLarge());
  const std::string dir = cfg_.DataDir + "/attachments";
  if (auto mk = base::fs::MkdirAll(dir, 0700); !mk) return base::Fail(mk.error());
  WrittenAttachment out;
  out.path = dir + "/" + id;
  // The bytes go to a temporary file beside the final one, which replaces
  // an existing copy only once complete: a failed (re-)download keeps it.
  // A temporary file left by a kill has no record and is swept at start-up.
  std::string tmp = dir + "/." + id + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(SysErr("create", tmp, errno));
  base::Result<void> copied;
  if (::fchmod(fd, 0600) != 0) copied = base::Fail(SysErr("chmod", tmp, errno));
  // One byte more than the limit is read so that an overlong stream shows.
  const int64_t limit = kMaxAttachmentSize + 1;
  std::vector<char> buf(256 * 1024);
  while (copied && out.size < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(buf.size(), limit - out.size));
    auto n = r.Read(buf.data(), want);
    if (!n) {
      copied = base::Fail(n.error());
      break;
    }
    if (*n == 0) break;
    copied = WriteAll(fd, buf.data(), *n);
    if (copied) out.size += static_cast<int64_t>(*n);
  }
  if (copied && out.size <= kMaxAttachmentSize && ::fsync(fd) != 0) {
    copied = base::Fail(SysErr("sync", tmp, errno));
  }
  int closed = ::close(fd);
  int closeErr = errno;
  if (!copied) {
    ::unlink(tmp.c_str());
    return base::Fail(copied.error());
  }
  if (closed != 0) {
    ::unlink(tmp.c_str());
    return base::Fail(SysErr("close", tmp, closeErr));
  }
  if (out.size > kMaxAttachmentSize) {
    ::unlink(tmp.c_str());
    return base::Fail(AttachmentTooLarge());
  }
  if (::rename(tmp.c_str(), out.path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(SysErr("rename", out.path, err));
  }
  return out;
}

base::Result<model::StoredAttachment> App::recordAttachment(const std::string& id,
                                                            const std::string& sessionID,
                                                            const std::string& name,
                                                            const std::string& mime,
                                                            const WrittenAttachment& file) {
  model::StoredAttachment rec;
  rec.ID = id;
  rec.SessionID = sessionID;
  rec.Name = name.empty() ? id : name;
  rec.MIME = mime;
  if (rec.MIME.empty()) rec.MIME = std::string(httpx::MimeByExtension(rec.Name));
  if (rec.MIME.empty()) rec.MIME = "application/octet-stream";
  rec.IsImage = rec.MIME.size() >= 6 && rec.MIME.starts_with("image/");
  rec.Size = file.size;
  rec.Path = file.path;
  rec.CreatedAt = model::NowMS();
  if (auto put = store_->PutAttachment(rec); !put) {
    ::unlink(file.path.c_str());
    return base::Fail(put.error());
  }
  return rec;
}

base::Result<model::StoredAttachment> App::saveAttachmentAt(const std::string& id,
                                                            const std::string& sessionID,
                                                            const std::string& name,
                                                            const std::string& mime,
                                                            base::Reader& r,
                                                            int64_t declaredSize) {
  if (!ValidAttachmentID(id)) {
    return base::Fail(apierr::New(400, "INVALID_ATTACHMENT", "invalid attachment id"));
  }
  AttachmentLockGuard guard(*this, id);
  auto file = writeAttachmentFile(id, r, declaredSize);
  if (!file) return base::Fail(file.error());
  return recordAttachment(id, sessionID, name, mime, *file);
}

base::Result<model::Attachment> App::SaveAttachment(const std::string& sessionID,
                                                    const std::string& name,
                                                    const std::string& mime, base::Reader& r,
                                                    int64_t declaredSize) {
  auto rec = saveAttachmentAt(model::NewID(), sessionID, name, mime, r, declaredSize);
  if (!rec) return base::Fail(rec.error());
  return SharedAttachment(*rec);
}

base::Result<std::vector<model::Attachment>> App::loadAttachments(
    const std::vector<std::string>& ids) {
  std::vector<model::Attachment> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    auto rec = store_->Attachment(id);
    if (!rec) return base::Fail(rec.error());
    out.push_back(SharedAttachment(*rec));
  }
  return out;
}

base::Result<model::StoredAttachment> App::ensureLocalAttachment(const base::Context& ctx,
                                                                 const model::Attachment& a,
                                                                 const std::string& sessionID) {
  if (auto rec = store_->Attachment(a.ID); rec && IsRegularFile(rec->Path)) return *rec;
  if (!hasSyncClient()) return base::Fail(AttachmentNotFound());
  return downloadAttachment(ctx, a.ID, sessionID, a.Name, a.MIME, a.Size > 0 ? a.Size : -1);
}

base::Result<model::StoredAttachment> App::fetchRemoteAttachment(const base::Context& ctx,
                                                                 const std::string& id) {
  if (!hasSyncClient()) return base::Fail(AttachmentNotFound());
  // Only bytes a question here names are fetched, and they are kept with
  // that question's session: an id of a session deleted here (whose delete
  // the service may not have seen yet) stays gone.
  if (auto rec = store_->Attachment(id); rec && !rec->SessionID.empty() && store_->Session(rec->SessionID)) {
    return downloadAttachment(ctx, id, rec->SessionID, "", "", -1);  // a lost copy
  }
  auto session = store_->SessionNamingAttachment(id);
  if (!session) return base::Fail(session.error());
  if (session->empty()) return base::Fail(AttachmentNotFound());
  return downloadAttachment(ctx, id, *session, "", "", -1);
}

base::Result<std::string> App::ensureFileID(const base::Context& ctx,
                                            const vantrel::Client& client,
                                            const model::Attachment& a) {
  auto rec = store_->Attachment(a.ID);
  if (!rec) {
    rec = ensureLocalAttachment(ctx, a, "");
    if (!rec) return base::Fail(rec.error());
  }
  if (!rec->FileID.empty() && rec->FileUploadedAt > 0 &&
      model::NowMS() - rec->FileUploadedAt < kFileIDReuseMS) {
    return rec->FileID;
  }
  if (rec->Path.empty()) return std::string();  // never on this device: left out
  if (!IsRegularFile(rec->Path)) {
    rec = ensureLocalAttachment(ctx, a, rec->SessionID);
    if (!rec) return base::Fail(rec.error());
  }
  int fd = ::open(rec->Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(SysErr("open", rec->Path, errno));
  FileReader file(fd);
  auto id = client.UploadFile(ctx, rec->Name, rec->MIME, file, uploadPurpose(rec->Name, rec->MIME));
  if (!id) return base::Fail(id.error());
  if (auto st = store_->SetAttachmentFileID(rec->ID, *id, model::NowMS()); !st) {
    return base::Fail(st.error());
  }
  return *id;
}

std::string App::uploadPurpose(const std::string& name, const std::string& mime) {
  if (mime.size() >= 6 && mime.starts_with("image/")) return "user_data";
  static constexpr std::string_view kLayout[] = {".doc", ".pdf", ".ppt", ".docx", ".pptx"};
  std::string ext = httpx::FileExtension(name);
  if (std::find(std::begin(kLayout), std::end(kLayout), ext) != std::end(kLayout)) {
    return "rich_layout_recognition";
  }
  return "user_data";
}

}  // namespace chatsvr
