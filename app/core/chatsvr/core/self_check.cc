// Start-up repair: answers for generations cut off by an earlier exit, and
// removal of attachment files that an exit left without a record.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <vector>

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
void App::sweepOrphanAttachments(std::chrono::system_clock::time_point now) {
  const std::string dir = cfg_.DataDir + "/attachments";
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
  if (tuning_.sweep_listed) tuning_.sweep_listed();
  auto records = old.empty() ? decltype(store_->AttachmentPaths()){} : store_->AttachmentPaths();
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
