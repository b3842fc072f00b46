// Attachments: the local attachment files and their records, with the
// limits and helpers shared by their HTTP endpoints (attachments_http.cc).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/io.h"
#include "core/model/records.h"

namespace store {
class Store;
}
namespace vantrel {
struct Client;
}

namespace chatsvr {

// An attachment file without a record is removed at start-up once it has
// not been written for this long (a younger one may be an upload in flight).
inline constexpr std::chrono::minutes kOrphanFileAge{5};

// Largest attachment: exactly 64 MiB is accepted.
inline constexpr int64_t kMaxAttachmentSize = 64LL << 20;
// An LLM-service file id is reused for 6 days after its upload (the service
// keeps it for 7).
inline constexpr int64_t kFileIDReuseMS = 518'400LL * 1000;

// 404 "ATTACHMENT_NOT_FOUND", "attachment not found".
base::Error AttachmentNotFound();
// 413 "FILE_TOO_LARGE", "attachment is too large".
base::Error AttachmentTooLarge();

// True when path names an existing regular file.
bool IsRegularFile(const std::string& path);

// Opens a file for reading from its start.
base::Result<std::unique_ptr<base::Reader>> OpenFileReader(const std::string& path);

// The extension of a file name in lower case, dot included: the text from the
// last "." after the last "/"; "" when there is none.
std::string NameExtension(std::string_view name);

// The record kept inside a question (no blob id, no file id).
model::Attachment SharedAttachment(const model::StoredAttachment& s);

// How stored bytes are served to the browser. Types that cannot run script
// (raster images, PDF, plain text) are shown inline with their own type;
// everything else is offered as a download of neutral type, so that an
// HTML, SVG, XML or script attachment never runs as a page of this origin.
// Every attachment response also carries "Content-Security-Policy: sandbox"
// (Chromium's PDF viewer works in a sandboxed document) and nosniff.
struct ServeForm {
  bool isInline = false;
  std::string contentType;  // the header value to send
};
ServeForm ServeFormFor(std::string_view storedMIME);

// Percent-encodes s as one URL path segment: letters, digits and "-._~$&+:=@"
// stay, everything else (space, "/", quotes, CR, LF, non-ASCII bytes) becomes
// %XX with upper-case hex.
std::string PathSegmentEscape(std::string_view s);

// The attachments of this device: their bytes in files named by id in one
// folder (<data>/attachments, known only here), their records in the store,
// and the LLM service's copy of each file.
//
// Every write of an attachment's file happens while holding that id's
// writer lock (WriteLock), so a file is never written by two writers at
// once, and a failed write leaves neither a file without a record nor a
// truncated file under a record.
//
// Threads: any (upload handlers, generations, the download worker, the
// start-up sweep). Lock rules: one mutex guards the table of writer locks
// and is held only to find, add or drop an entry; a writer lock is held
// across the file write and the store call that records it, never across a
// call into another component.
class Attachments {
  struct LockEntry;

 public:
  Attachments(store::Store& store, const std::string& dataDir);
  Attachments(const Attachments&) = delete;
  Attachments& operator=(const Attachments&) = delete;

  // The folder of the files.
  const std::string& Folder() const { return folder_; }

  // Stores a new upload under a fresh id.
  base::Result<model::Attachment> Save(const std::string& sessionID, const std::string& name,
                                       const std::string& mime, base::Reader& r,
                                       int64_t declaredSize);
  // Writes bytes under a given id and records them (the worker of every
  // writer): the id names a file in the folder ("INVALID_ATTACHMENT"
  // otherwise), at most kMaxAttachmentSize bytes ("FILE_TOO_LARGE").
  base::Result<model::StoredAttachment> SaveAt(const std::string& id, const std::string& sessionID,
                                               const std::string& name, const std::string& mime,
                                               base::Reader& r, int64_t declaredSize);
  // The question records for attachment ids, in order.
  base::Result<std::vector<model::Attachment>> Load(const std::vector<std::string>& ids);

  // Holds the writer lock of one attachment id for its lifetime.
  class WriteLock {
   public:
    WriteLock(Attachments& owner, std::string id);
    ~WriteLock();
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

   private:
    Attachments& owner_;
    std::string id_;
    LockEntry* entry_;  // stays in the table while users > 0
  };
  // Bytes written under an id, not yet recorded.
  struct Written {
    std::string path;
    int64_t size = 0;
  };
  // The steps of SaveAt, for a writer that holds the id's WriteLock.
  // WriteFile validates the id and size and copies the bytes to a temporary
  // file that replaces the id's file once complete (it is removed on any
  // failure); Record writes the record (and removes the file when that
  // fails); RecordInSession does so only while the session exists (checked
  // in the same statement, so a delete of the session either takes the
  // record with it or finds none) and otherwise removes the file and
  // answers "ATTACHMENT_NOT_FOUND".
  base::Result<Written> WriteFile(const std::string& id, base::Reader& r, int64_t declaredSize);
  base::Result<model::StoredAttachment> Record(const std::string& id, const std::string& sessionID,
                                               const std::string& name, const std::string& mime,
                                               const Written& file);
  base::Result<model::StoredAttachment> RecordInSession(const std::string& id,
                                                        const std::string& sessionID,
                                                        const std::string& name,
                                                        const std::string& mime,
                                                        const Written& file);

  // Brings bytes that are not on this device (from the sync service).
  using Fetch = std::function<base::Result<model::StoredAttachment>(
      const base::Context& ctx, const model::Attachment& a, const std::string& sessionID)>;
  // The LLM service's file id of the attachment, uploading it when it has
  // none younger than kFileIDReuseMS; "" (no error) when its bytes were
  // never on this device. fetch brings missing bytes.
  base::Result<std::string> EnsureFileID(const base::Context& ctx, const vantrel::Client& client,
                                         const model::Attachment& a, const Fetch& fetch);
  // The upload purpose the LLM service expects for a file.
  static std::string UploadPurpose(const std::string& name, const std::string& mime);

  // Removes files of the folder that no record names and that were last
  // written more than kOrphanFileAge before now (see the definition).
  // listed runs between listing the folder and reading the records (tests).
  void SweepOrphans(std::chrono::system_clock::time_point now,
                    const std::function<void()>& listed = {});

 private:
  store::Store& store_;
  const std::string folder_;
  // One writer per id: an id's entry lives in locks_ while a writer holds
  // or waits for it (users > 0) and is removed by the last one.
  struct LockEntry {
    std::mutex mu;
    int users = 0;  // guarded by locksMu_
  };
  std::mutex locksMu_;  // guards locks_
  std::map<std::string, std::unique_ptr<LockEntry>> locks_;
};

}  // namespace chatsvr
