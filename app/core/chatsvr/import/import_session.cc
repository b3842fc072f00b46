// Importer::Import: an import document becomes a new local session in one
// transaction.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/apierr/apierr.h"
#include "core/base/fs.h"
#include "core/base/strings.h"
#include "core/chatsvr/hub/hub.h"
#include "core/chatsvr/import/importer.h"
#include "core/chatsvr/state/outbox.h"
#include "core/chatsvr/engine/attachments.h"
#include "core/chatsvr/import/walk.h"
#include "core/chatsvr/store/batch.h"
#include "core/httpx/mime.h"
#include "core/model/id.h"

namespace chatsvr {
namespace {

constexpr const char* kDefaultImportTitle = "导入的对话";
// The key-value row recording the session made from a source id.
constexpr const char* kSourcePrefix = "import_source:";

// The session here that sourceID names, "" when none.
base::Result<std::string> PresentSession(store::Tx& tx, const std::string& sourceID) {
  auto own = tx.HasSession(sourceID);
  if (!own) return base::Fail(own.error());
  if (*own) return sourceID;
  auto mapped = tx.KV(kSourcePrefix + sourceID);
  if (!mapped) return base::Fail(mapped.error());
  if (mapped->empty()) return std::string();
  auto there = tx.HasSession(*mapped);
  if (!there) return base::Fail(there.error());
  return *there ? *mapped : std::string();
}

// The walk's writes, inside the import's transaction.
class TxWriter final : public ImportWriter {
 public:
  TxWriter(Importer& importer, store::Tx& tx, std::string sessionID, int64_t now,
           std::vector<std::string>& madeFiles)
      : importer_(importer), tx_(tx), sessionID_(std::move(sessionID)), now_(now), madeFiles_(madeFiles) {}

  base::Result<std::vector<model::Attachment>> Attachments(
      const std::vector<ImportFile>& files) override {
    if (files.empty()) return std::vector<model::Attachment>{};
    return importer_.ImportAttachments(tx_, sessionID_, files, now_, madeFiles_);
  }
  base::Result<void> PutTurn(const model::Turn& t) override {
    if (auto r = tx_.UpsertTurn(t); !r) return r;
    if (t.Answer) return tx_.PutAnswer(t.ID, store::kAnswerLocal, *t.Answer);
    return {};
  }
  base::Result<void> SetSelection(const std::string& parent, const std::string& child) override {
    return tx_.SetSelection(sessionID_, parent, child);
  }

 private:
  Importer& importer_;
  store::Tx& tx_;
  std::string sessionID_;
  int64_t now_;
  std::vector<std::string>& madeFiles_;
};

// Gives dst the bytes of src: a hard link (no copy; each name is removed on
// its own), or a copy where linking is refused. A partial copy is removed.
base::Result<void> LinkOrCopy(const std::string& src, const std::string& dst) {
  if (::link(src.c_str(), dst.c_str()) == 0) return {};
  std::error_code ec;
  if (std::filesystem::copy_file(src, dst, std::filesystem::copy_options::none, ec)) {
    ::chmod(dst.c_str(), 0600);
    return {};
  }
  const std::string why = ec.message();
  std::filesystem::remove(dst, ec);
  return base::Fail("copy attachment " + src + ": " + why);
}

// The image type for an attachment marked as an image in the document.
std::string ImageMIME(const ImportFile& f, const std::string& storedName) {
  if (f.MIME.size() > 5 && f.MIME.starts_with("image/")) return f.MIME;
  std::string byName(httpx::MimeByExtension(storedName));
  if (byName.starts_with("image/")) return byName;
  return "image/png";
}

}  // namespace

base::Result<std::vector<model::Attachment>> Importer::ImportAttachments(
    store::Tx& tx, const std::string& sessionID, const std::vector<ImportFile>& files,
    int64_t now, std::vector<std::string>& madeFiles) {
  std::vector<model::Attachment> out;
  out.reserve(files.size());
  for (const ImportFile& f : files) {
    const std::string id = base::TrimSpace(f.ID);
    std::optional<model::StoredAttachment> rec;
    if (!id.empty()) {
      // A failed lookup counts as no record.
      if (auto got = tx.Attachment(id)) rec = std::move(*got);
    }
    if (rec) {
      const bool fixImage = f.IsImage && (!rec->IsImage || !rec->MIME.starts_with("image/"));
      if (rec->SessionID.empty() || rec->SessionID == sessionID) {
        // Unclaimed (uploaded for this import): it becomes this session's.
        if (auto r = tx.SetAttachmentSessionID(rec->ID, sessionID); !r) return base::Fail(r.error());
        rec->SessionID = sessionID;
        if (fixImage) {
          rec->MIME = ImageMIME(f, rec->Name);
          rec->IsImage = true;
          if (auto r = tx.SetAttachmentImageMeta(rec->ID, rec->MIME, true); !r) {
            return base::Fail(r.error());
          }
        }
      } else {
        // Another session's: that session keeps its record and file; this
        // one gets a record of its own over the same bytes, so deleting
        // either session never takes the other's file.
        model::StoredAttachment copy = *rec;
        copy.ID = model::NewID();
        copy.SessionID = sessionID;
        copy.CreatedAt = now;
        copy.Path.clear();
        if (IsRegularFile(rec->Path)) {
          const std::string& dir = attachments_.Folder();
          if (auto r = base::fs::MkdirAll(dir, 0700); !r) return base::Fail(r.error());
          const std::string dst = dir + "/" + copy.ID;
          if (auto r = LinkOrCopy(rec->Path, dst); !r) return base::Fail(r.error());
          madeFiles.push_back(dst);
          copy.Path = dst;
        }
        if (fixImage) {
          copy.MIME = ImageMIME(f, copy.Name);
          copy.IsImage = true;
        }
        if (auto r = tx.PutAttachment(copy); !r) return base::Fail(r.error());
        rec = std::move(copy);
      }
      out.push_back(SharedAttachment(*rec));
      continue;
    }
    // Not on this device: a record without bytes.
    model::StoredAttachment a;
    a.ID = model::NewID();
    a.SessionID = sessionID;
    a.Name = base::TrimSpace(f.Name);
    if (a.Name.empty()) a.Name = "attachment";
    a.MIME = f.MIME;
    if (a.MIME.empty()) a.MIME = std::string(httpx::MimeByExtension(a.Name));
    if (a.MIME.empty()) a.MIME = "application/octet-stream";
    a.IsImage = f.IsImage || a.MIME.starts_with("image/");
    a.Size = f.Size;
    a.CreatedAt = now;
    if (auto r = tx.PutAttachment(a); !r) return base::Fail(r.error());
    out.push_back(SharedAttachment(a));
  }
  return out;
}

base::Result<ImportSessionResult> Importer::Import(std::string title, int64_t createdAt,
                                                   int64_t updatedAt,
                                                   std::vector<ImportMessage> messages, bool push,
                                                   const std::string& sourceID) {
  if (messages.empty()) {
    return base::Fail(apierr::New(400, "EMPTY_IMPORT", "archive contains no messages"));
  }
  const int64_t now = model::NowMS();
  model::Session s;
  s.ID = model::NewID();
  s.Title = base::TrimSpace(title);
  if (s.Title.empty()) s.Title = kDefaultImportTitle;
  s.OwnerID = deviceID_;
  s.CreatedAt = createdAt < 1 ? now : createdAt;
  s.UpdatedAt = updatedAt < 1 ? now : updatedAt;
  s.SyncState = "local";

  const bool pushing = push && outbox_.Paired();
  WalkOptions opt;
  opt.sessionID = s.ID;
  opt.now = now;
  opt.newID = [] { return model::NewID(); };
  opt.keepTurns = pushing;
  WalkResult walked;  // the turns are what the store holds now; a push reads them there
  std::vector<std::string> madeFiles;  // attachment files linked for this session
  std::string present;  // the session sourceID names, when there is one
  auto stored = store::InTransaction(store_, [&](store::Tx& tx) -> base::Result<void> {
    if (!sourceID.empty()) {
      auto p = PresentSession(tx, sourceID);
      if (!p) return base::Fail(p.error());
      if (!p->empty()) {
        present = std::move(*p);
        return {};
      }
      if (auto r = tx.SetKV(kSourcePrefix + sourceID, s.ID); !r) return r;
    }
    if (auto r = tx.CreateSession(s); !r) return r;
    TxWriter w(*this, tx, s.ID, now, madeFiles);
    auto res = WalkImport(messages, opt, w);
    if (!res) return base::Fail(res.error());
    walked = std::move(*res);
    return {};
  });
  if (!stored) {
    for (const std::string& p : madeFiles) ::unlink(p.c_str());
    return base::Fail(stored.error());
  }
  if (!present.empty()) {
    auto there = store_.Session(present);
    if (!there) return base::Fail(there.error());
    ImportSessionResult out;
    out.Session = std::move(*there);
    out.Existing = true;
    return out;
  }
  hub_.Broadcast({{"type", "session_created"}, {"sessionId", s.ID}});

  ImportSessionResult out;
  out.Session = s;
  if (pushing) {
    auto r = outbox_.Imported(s);
    if (!r) {
      out.Warning = r.error().Text();
    } else {
      out.Synced = true;
    }
    // A push cut off after the service took the session leaves it synced,
    // with the rest waiting for the next pass.
    if (auto now = store_.Session(s.ID)) out.Session = std::move(*now);
  }
  return out;
}

base::Result<std::vector<std::string>> Importer::Known(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  auto r = store::InTransaction(store_, [&](store::Tx& tx) -> base::Result<void> {
    for (const std::string& id : ids) {
      if (id.empty()) continue;
      auto p = PresentSession(tx, id);
      if (!p) return base::Fail(p.error());
      if (!p->empty()) out.push_back(id);
    }
    return {};
  });
  if (!r) return base::Fail(r.error());
  return out;
}

}  // namespace chatsvr
