// Start-up repair: answers for generations cut off by an earlier exit, and
// removal of attachment files that an exit left without a record.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "core/base/log.h"
#include "core/chatsvr/core/app.h"
#include "core/model/id.h"

namespace chatsvr {

// Runs on the starting thread; the file sweep goes on in the background.
void App::selfCheck() {
  repairOpenTurns();
  // Sessions whose delete was recorded but cut off before it was done here.
  finishPendingLocalDeletes();
  // Only files nobody refers to are removed, so nothing waits for it.
  tasks_->Go([this](const base::Context&) {
    sweepOrphanAttachments(std::chrono::system_clock::now());
  });
}

// Every turn without an answer in a session owned by this device gets an
// "aborted" answer, also when the cut-off generation's output was kept as
// local output (that row stays and is shown beside the answer): a turn left
// open blocks its branch until something closes it. The open turns come
// from indexes (Store::OpenTurns), so this costs little with a long
// history. No event is emitted: no browser is connected yet.
void App::repairOpenTurns() {
  auto open = store_->OpenTurns();
  if (!open) return;
  for (const store::Store::OpenTurn& t : *open) {
    if (t.OwnerID != deviceID_) continue;
    model::Answer a;
    a.Status = "aborted";
    a.CreatedAt = model::NowMS();
    const bool synced = t.SessionSyncState == "synced";
    (void)store_->PutAnswer(t.TurnID, synced ? "pending" : "local", a);
    // Pushing the repaired answer to the sync service starts here once a
    // sync client exists.
  }
}

// A file directly in the attachments folder is removed when no attachment
// record names it (by id, or as the last part of its path) and it was last
// written more than kOrphanFileAge before `now`: a kill between writing the
// bytes and writing the record (an upload, a download) leaves such files,
// and a file still being written is younger than that. Only regular files
// are touched. When the records cannot be read nothing is removed.
void App::sweepOrphanAttachments(std::chrono::system_clock::time_point now) {
  const std::string dir = cfg_.DataDir + "/attachments";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  auto records = store_->AttachmentPaths();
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
  const auto cutoff = std::chrono::system_clock::to_time_t(now - kOrphanFileAge);
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || named.contains(name)) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_mtime >= cutoff) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  if (removed > 0) {
    base::Log("removed " + std::to_string(removed) + " attachment file(s) without a record");
  }
}

}  // namespace chatsvr
