// Local attachments: files, records, writer locks, the LLM service's file
// ids and the sweep of files without a record.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "core/apierr/apierr.h"
#include "core/base/fs.h"
#include "core/base/log.h"
#include "core/chatsvr/store/store.h"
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

Attachments::WriteLock::WriteLock(Attachments& owner, std::string id)
    : owner_(owner), id_(std::move(id)) {
  {
    std::lock_guard lk(owner_.locksMu_);
    auto& slot = owner_.locks_[id_];
    if (!slot) slot = std::make_unique<LockEntry>();
    slot->users++;
    entry_ = slot.get();
  }
  entry_->mu.lock();
}

Attachments::WriteLock::~WriteLock() {
  entry_->mu.unlock();
  std::lock_guard lk(owner_.locksMu_);
  if (--entry_->users == 0) owner_.locks_.erase(id_);
}

Attachments::Attachments(store::Store& store, const std::string& dataDir)
    : store_(store), folder_(dataDir + "/attachments") {}

base::Result<Attachments::Written> Attachments::WriteFile(const std::string& id, base::Reader& r,
                                                         int64_t declaredSize) {
  if (!ValidAttachmentID(id)) {
    return base::Fail(apierr::New(400, "INVALID_ATTACHMENT", "invalid attachment id"));
  }
  if (declaredSize > kMaxAttachmentSize) return base::Fail(AttachmentTooLarge());
  const std::string& dir = folder_;
  if (auto mk = base::fs::MkdirAll(dir, 0700); !mk) return base::Fail(mk.error());
  Written out;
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

namespace {

model::StoredAttachment NewRecord(const std::string& id, const std::string& sessionID,
                                  const std::string& name, const std::string& mime,
                                  const Attachments::Written& file) {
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
  return rec;
}

}  // namespace

base::Result<model::StoredAttachment> Attachments::Record(const std::string& id,
                                                          const std::string& sessionID,
                                                          const std::string& name,
                                                          const std::string& mime,
                                                          const Written& file) {
  model::StoredAttachment rec = NewRecord(id, sessionID, name, mime, file);
  if (auto put = store_.PutAttachment(rec); !put) {
    ::unlink(file.path.c_str());
    return base::Fail(put.error());
  }
  return rec;
}

base::Result<model::StoredAttachment> Attachments::RecordInSession(const std::string& id,
                                                                   const std::string& sessionID,
                                                                   const std::string& name,
                                                                   const std::string& mime,
                                                                   const Written& file) {
  model::StoredAttachment rec = NewRecord(id, sessionID, name, mime, file);
  auto put = store_.PutAttachmentInSession(rec);
  if (!put || !*put) ::unlink(file.path.c_str());
  if (!put) return base::Fail(put.error());
  if (!*put) return base::Fail(AttachmentNotFound());
  return rec;
}

base::Result<model::StoredAttachment> Attachments::SaveAt(const std::string& id,
                                                          const std::string& sessionID,
                                                          const std::string& name,
                                                          const std::string& mime, base::Reader& r,
                                                          int64_t declaredSize) {
  if (!ValidAttachmentID(id)) {
    return base::Fail(apierr::New(400, "INVALID_ATTACHMENT", "invalid attachment id"));
  }
  WriteLock lock(*this, id);
  auto file = WriteFile(id, r, declaredSize);
  if (!file) return base::Fail(file.error());
  return Record(id, sessionID, name, mime, *file);
}

base::Result<model::Attachment> Attachments::Save(const std::string& sessionID,
                                                  const std::string& name, const std::string& mime,
                                                  base::Reader& r, int64_t declaredSize) {
  auto rec = SaveAt(model::NewID(), sessionID, name, mime, r, declaredSize);
  if (!rec) return base::Fail(rec.error());
  return SharedAttachment(*rec);
}

base::Result<std::vector<model::Attachment>> Attachments::Load(const std::vector<std::string>& ids) {
  std::vector<model::Attachment> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    auto rec = store_.Attachment(id);
    if (!rec) return base::Fail(rec.error());
    out.push_back(SharedAttachment(*rec));
  }
  return out;
}

base::Result<std::string> Attachments::EnsureFileID(const base::Context& ctx,
                                                    const vantrel::Client& client,
                                                    const model::Attachment& a, const Fetch& fetch) {
  auto rec = store_.Attachment(a.ID);
  if (!rec) {
    rec = fetch(ctx, a, "");
    if (!rec) return base::Fail(rec.error());
  }
  if (!rec->FileID.empty() && rec->FileUploadedAt > 0 &&
      model::NowMS() - rec->FileUploadedAt < kFileIDReuseMS) {
    return rec->FileID;
  }
  if (rec->Path.empty()) return std::string();  // never on this device: left out
  if (!IsRegularFile(rec->Path)) {
    rec = fetch(ctx, a, rec->SessionID);
    if (!rec) return base::Fail(rec.error());
  }
  int fd = ::open(rec->Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(SysErr("open", rec->Path, errno));
  FileReader file(fd);
  auto id = client.UploadFile(ctx, rec->Name, rec->MIME, file, UploadPurpose(rec->Name, rec->MIME));
  if (!id) return base::Fail(id.error());
  if (auto st = store_.SetAttachmentFileID(rec->ID, *id, model::NowMS()); !st) {
    return base::Fail(st.error());
  }
  return *id;
}

std::string Attachments::UploadPurpose(const std::string& name, const std::string& mime) {
  if (mime.size() >= 6 && mime.starts_with("image/")) return "user_data";
  static constexpr std::string_view kLayout[] = {".doc", ".pdf", ".ppt", ".docx", ".pptx"};
  std::string ext = httpx::FileExtension(name);
  if (std::find(std::begin(kLayout), std::end(kLayout), ext) != std::end(kLayout)) {
    return "rich_layout_recognition";
  }
  return "user_data";
}

// A file directly in the attachments folder is removed when no attachment
// record names it (by id, or as the last part of its path) and it was last
// written more than kOrphanFileAge before `now`: a kill between writing the
// bytes and writing the record (an upload, a download, an import) leaves
// such files, and a file still being written is younger than that. Only
// regular files are touched. When the records cannot be read nothing is
// removed.
//
// The folder is listed before the records are read. An import gives a file
// a second name (a hard link, which keeps the old write time) and writes its
// record in the same transaction, which holds the store's connection: a name
// that the listing saw was made by a transaction that began before the
// records are read, so its record is there (or the import removes the name
// itself). Records read first could miss one committed just after, and its
// old-looking file would go. A name whose file changed since the listing
// (a download renamed over it) is left alone.
void Attachments::SweepOrphans(std::chrono::system_clock::time_point now,
                               const std::function<void()>& listed) {
  const std::string& dir = folder_;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const auto cutoff = std::chrono::system_clock::to_time_t(now - kOrphanFileAge);
  struct Candidate {
    std::string name;
    ino_t ino;
    struct timespec mtime;
  };
  std::vector<Candidate> old;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_mtime >= cutoff) continue;
    old.push_back({std::string(name), st.st_ino, st.st_mtim});
  }
  if (listed) listed();
  auto records = old.empty() ? decltype(store_.AttachmentPaths()){} : store_.AttachmentPaths();
  if (!records) {
    ::closedir(d);
    return;
  }
  std::set<std::string, std::less<>> named;
  for (const auto& [id, path] : *records) {
    named.insert(id);
    if (size_t slash = path.find_last_of('/'); slash != std::string::npos) {
      named.insert(path.substr(slash + 1));
    }
  }
  int removed = 0;
  for (const Candidate& c : old) {
    if (named.contains(c.name)) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), c.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_ino != c.ino || st.st_mtim.tv_sec != c.mtime.tv_sec || st.st_mtim.tv_nsec != c.mtime.tv_nsec) {
      continue;
    }
    if (::unlinkat(::dirfd(d), c.name.c_str(), 0) == 0) ++removed;
  }
  ::closedir(d);
  if (removed > 0) {
    base::Log("removed " + std::to_string(removed) + " attachment file(s) without a record");
  }
}

}  // namespace chatsvr
