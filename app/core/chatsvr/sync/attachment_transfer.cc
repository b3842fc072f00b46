// Attachment bytes between this device and the sync service: uploads of
// what the service lacks before a turn is pushed, downloads of what this
// device lacks (on demand when the browser opens a file, or queued by a pull
// and run by one background worker so that a pull never waits for them).
//
// Bytes stream between the file and the connection; a download is written
// to a temporary file that replaces the stored one only once complete.
#include <unistd.h>

#include <filesystem>

#include "core/apierr/apierr.h"
#include "core/base/log.h"
#include "core/chatsvr/sync/replicator.h"
#include "core/chatsvr/sync/sync_link.h"
#include "core/chatsvr/engine/attachments.h"
#include "core/chatsvr/engine/sessions.h"
#include "core/chatsvr/hub/hub.h"
#include "core/chatsvr/state/preferences.h"
#include "core/chatsvr/state/sync_health.h"
#include "core/chatsvr/state/sync_journal.h"
#include "core/chatsvr/state/turn_registry.h"
#include "core/chatsvr/store/store.h"
#include "core/chatsvr/sync/download_queue.h"
#include "core/chatsvr/engine/attachments.h"
#include "core/chatsvr/sync/replication.h"
#include "core/chatsvr/sync/sessionsvr/sync.h"

namespace chatsvr {

namespace {

// A service without the bytes is "attachment not found" locally, which is
// no fault of the connection and does not change the health value.
base::Error DownloadError(const base::Error& err) {
  if (auto re = sessionsvr::RemoteError::From(err);
      re && (re->Code == "AttachmentNotFound" || re->Status == 404)) {
    return AttachmentNotFound();
  }
  return err;
}

}  // namespace

base::Result<model::StoredAttachment> Replicator::ensureLocalAttachment(const base::Context& ctx,
                                                                 const model::Attachment& a,
                                                                 const std::string& sessionID) {
  if (auto rec = store_.Attachment(a.ID); rec && IsRegularFile(rec->Path)) return *rec;
  if (!link_.Client()) return base::Fail(AttachmentNotFound());
  return downloadAttachment(ctx, a.ID, sessionID, a.Name, a.MIME, a.Size > 0 ? a.Size : -1);
}

base::Result<model::StoredAttachment> Replicator::fetchRemoteAttachment(const base::Context& ctx,
                                                                 const std::string& id) {
  if (!link_.Client()) return base::Fail(AttachmentNotFound());
  // Only bytes a question here names are fetched, and they are kept with
  // that question's session: an id of a session deleted here (whose delete
  // the service may not have seen yet) stays gone.
  if (auto rec = store_.Attachment(id); rec && !rec->SessionID.empty() && store_.Session(rec->SessionID)) {
    return downloadAttachment(ctx, id, rec->SessionID, "", "", -1);  // a lost copy
  }
  auto session = store_.SessionNamingAttachment(id);
  if (!session) return base::Fail(session.error());
  if (session->empty()) return base::Fail(AttachmentNotFound());
  return downloadAttachment(ctx, id, *session, "", "", -1);
}

base::Result<void> Replicator::ensureRemoteAttachments(const base::Context& ctx,
                                                const std::string& sessionID,
                                                const std::vector<model::Attachment>& atts) {
  if (atts.empty()) return {};
  auto client = link_.Client();
  if (!client) return {};
  for (const model::Attachment& a : atts) {
    auto has = client->HasAttachment(ctx, a.ID);
    if (!has) return base::Fail(has.error());
    if (*has) continue;
    auto rec = store_.Attachment(a.ID);
    if (!rec) return base::Fail(rec.error());
    if (rec->Path.empty()) continue;  // never on this device: nothing to upload
    const std::string path = rec->Path;
    auto open = [path] { return OpenFileReader(path); };
    if (auto r = client->PutAttachment(ctx, sessionID, open, rec->Size, a); !r) return r;
  }
  return {};
}

base::Result<void> Replicator::pushTurnAttachments(const sessionsvr::Sync& c, const std::string& sessionID,
                                             const model::Turn& turn, std::set<std::string>& done) {
  std::vector<model::Attachment> todo;
  for (const model::Attachment& a : turn.Q.Attachments) {
    if (!a.ID.empty() && !done.contains(a.ID)) todo.push_back(a);
  }
  if (todo.empty()) return {};
  replication::Call call(baseCtx(), c);
  if (auto r = ensureRemoteAttachments(call.ctx(), sessionID, todo); !r) return r;
  for (const model::Attachment& a : todo) done.insert(a.ID);
  return {};
}

base::Result<model::StoredAttachment> Replicator::downloadAttachment(const base::Context& ctx,
                                                              const std::string& id,
                                                              const std::string& sessionID,
                                                              const std::string& name,
                                                              const std::string& mime,
                                                              int64_t sizeHint) {
  auto client = link_.Client();
  if (!client) return base::Fail(AttachmentNotFound());
  Attachments::WriteLock lock(attachments_, id);
  auto existing = store_.Attachment(id);
  if (existing && IsRegularFile(existing->Path)) return *existing;  // fetched meanwhile
  std::string session = sessionID;
  if (session.empty() && existing) session = existing->SessionID;
  if (sizeHint < 0 && existing && existing->Size > 0) sizeHint = existing->Size;

  // A session deleted here (after the download was queued, or while it
  // ran) gets no record and no file.
  auto sessionGone = [&] { return !session.empty() && !store_.Session(session); };
  if (sessionGone()) return base::Fail(AttachmentNotFound());
  auto dl = client->GetAttachment(ctx, id, sizeHint);
  if (!dl) return base::Fail(DownloadError(dl.error()));
  if ((*dl)->contentLength() > kMaxAttachmentSize) return base::Fail(AttachmentTooLarge());
  // The copy stops one byte past the limit, so an endless body ends there
  // and nothing of it is kept.
  auto file = attachments_.WriteFile(id, **dl, std::max<int64_t>((*dl)->contentLength(), 0));
  const std::string gotName = (*dl)->name(), gotMime = (*dl)->mime();
  (*dl)->Close();
  if (!file) return base::Fail(file.error());
  if (sessionGone()) {
    std::error_code ec;
    std::filesystem::remove(file->path, ec);
    return base::Fail(AttachmentNotFound());
  }
  // Recorded only while the session is still here, in one statement: a
  // delete of the session in between leaves no record and no file.
  if (session.empty()) {
    return attachments_.Record(id, session, gotName.empty() ? name : gotName,
                                gotMime.empty() ? mime : gotMime, *file);
  }
  return attachments_.RecordInSession(id, session, gotName.empty() ? name : gotName,
                                       gotMime.empty() ? mime : gotMime, *file);
}

}  // namespace chatsvr
