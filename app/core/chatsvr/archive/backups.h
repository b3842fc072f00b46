// Backups: automatic copies of the data directory kept beside it in
// <data>/backups/, and the restore of one into an empty data directory.
//
// A backup is a folder tessiv-YYYYMMDD-HHMMSS (local time) holding
// chatsvr.db and attachments/. The database is copied with SQLite's online
// backup from a read connection of its own, in one step: that is one read
// transaction, a consistent snapshot, and in WAL mode it never blocks the
// app's writer, which keeps serving meanwhile. Attachment files never change
// once written, so they are hard-linked (copied only where linking fails).
// Everything is written under .tmp-<name>, synced (files, folders), then
// renamed into place, so a folder with a backup's name is always whole.
// Rotation after each good backup keeps the newest backup of each of the 7
// newest days and of each of the 4 newest weeks before those; a failed
// backup removes only its own temporary folder, never an older copy, and is
// reported (Status, the log, a "backup_status" event).
//
// Threads: Run on an HTTP handler or the scheduling task (RunWhenDue, one
// background task of App::Start); Status on HTTP handlers. State: the last
// outcome and the running mark behind mu_, a leaf lock held only to read or
// set them (never across the copy, a store call or an emit).
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"

namespace hub {
class Hub;
}

namespace chatsvr {

class Backups {
 public:
  // How old the newest backup may be before the next is due.
  static constexpr int64_t kIntervalMS = 24 * 3600 * 1000;

  // dataDir holds chatsvr.db and attachments/; backups go to dataDir/backups.
  Backups(std::string dataDir, hub::Hub& hub);

  // Makes a backup now. 409 BACKUP_RUNNING while another runs; 500
  // BACKUP_FAILED (the cause in its message) when it fails.
  base::Result<nlohmann::json> Run();
  // {"folder", "last": {"name","at","size"}|null, "running",
  //  "error": {"message","at"}|null}: the newest backup found in the folder
  // and the last failure since start (cleared by a good backup).
  nlohmann::json Status();
  // Until ctx ends: a minute after start, then hourly, runs a backup when
  // the newest is older than kIntervalMS (none counts as old).
  void RunWhenDue(const base::Context& ctx);

  const std::string& Folder() const { return folder_; }

 private:
  base::Result<std::string> make(const std::string& name);

  const std::string dataDir_;
  const std::string folder_;
  hub::Hub& hub_;
  std::mutex mu_;  // guards the fields below
  bool running_ = false;
  std::string error_;
  int64_t errorAt_ = 0;
};

// A backup found in the folder.
struct BackupEntry {
  std::string name;
  int64_t at = 0;  // Unix ms, from the name
};
// The backups in folder (whole ones only), newest first.
std::vector<BackupEntry> ListBackups(const std::string& folder);
// The names rotation removes from entries (newest first): all but the newest
// backup of each of the 7 newest days and, before those, of each of the 4
// newest weeks (Monday to Sunday), in local time.
std::vector<std::string> RotationVictims(const std::vector<BackupEntry>& entries);

// Restores a backup (its folder, or the chatsvr.db in it) into dataDir,
// which must be absent or empty: refused otherwise ("... is not empty:
// export or move the current data first"). The database is copied and the
// attachment files linked or copied; stored attachment paths are pointed at
// the new folder. The restored data keeps the backup's device identity.
base::Result<void> RestoreBackup(const std::string& backup, const std::string& dataDir);

}  // namespace chatsvr
