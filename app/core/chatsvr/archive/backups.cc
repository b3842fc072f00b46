#include "core/chatsvr/archive/backups.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <thread>

#include "core/apierr/apierr.h"
#include "core/base/fs.h"
#include "core/base/log.h"
#include "core/chatsvr/hub/hub.h"
#include "core/model/id.h"

namespace chatsvr {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kDBName = "chatsvr.db";
constexpr const char* kPrefix = "tessiv-";
constexpr const char* kTmpPrefix = ".tmp-";

base::Error SysError(const std::string& what, int err) { return base::Error::Sys(what, err); }

// fsync of a file or folder by path.
base::Result<void> SyncPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(SysError("open " + path, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return base::Fail(SysError("sync " + path, err));
  return {};
}

// Writes a large new file out to the disk a few MiB at a time before its
// fsync, so the app's own syncs (its commits' checkpoints) queue behind a
// short flush rather than behind the whole file (Linux; elsewhere the fsync
// alone).
base::Result<void> SyncLargeFile(const std::string& path) {
#ifdef __linux__
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(SysError("open " + path, errno));
  struct stat st{};
  if (::fstat(fd, &st) == 0) {
    constexpr off_t kChunk = 4 << 20;
    for (off_t off = 0; off < st.st_size; off += kChunk) {
      if (::sync_file_range(fd, off, kChunk,
                            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
        break;  // the fsync below still makes it durable
      }
    }
  }
  ::close(fd);
#endif
  return SyncPath(path);
}

// Copies src to dst (created 0600) and syncs it.
base::Result<void> CopyFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(SysError("open " + src, errno));
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return base::Fail(SysError("create " + dst, err));
  }
  std::string buf(64 * 1024, '\0');
  base::Result<void> r;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r = base::Fail(SysError("read " + src, errno));
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        r = base::Fail(SysError("write " + dst, errno));
        break;
      }
      off += w;
    }
    if (!r) break;
  }
  if (r && ::fsync(out) != 0) r = base::Fail(SysError("sync " + dst, errno));
  ::close(in);
  ::close(out);
  return r;
}

// A hard link where the file system allows it, else a copy.
base::Result<void> LinkOrCopy(const std::string& src, const std::string& dst) {
  if (::link(src.c_str(), dst.c_str()) == 0) return {};
  return CopyFile(src, dst);
}

// Regular files directly inside dir (none when it does not exist).
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec)) out.push_back(e.path().filename().string());
  }
  return out;
}

// Copies the live database at src into dst with the online backup, in one
// step from a read connection of its own, then makes dst a rollback-journal
// database in one file.
base::Result<void> SnapshotDB(const std::string& src, const std::string& dst) {
  sqlite3* from = nullptr;
  sqlite3* to = nullptr;
  auto fail = [&](sqlite3* on, const std::string& what) {
    std::string msg = what + ": " + (on ? sqlite3_errmsg(on) : "out of memory");
    if (from) sqlite3_close_v2(from);
    if (to) sqlite3_close_v2(to);
    return base::Fail(msg);
  };
  // Read-write only for the checkpoint below; this connection writes no row.
  if (sqlite3_open_v2(src.c_str(), &from, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    return fail(from, "open " + src);
  }
  sqlite3_busy_timeout(from, 5000);
  if (sqlite3_open_v2(dst.c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    return fail(to, "create " + dst);
  }
  ::chmod(dst.c_str(), 0600);
  sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
  if (b == nullptr) return fail(to, "backup");
  int rc = sqlite3_backup_step(b, -1);
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) return fail(to, "backup");
  // The snapshot held the log's frames back from the database file for the
  // whole copy; moved now, on this thread (a passive checkpoint never waits
  // for the writer), the app's next commit does not find them all to move
  // itself while a request waits.
  (void)sqlite3_wal_checkpoint_v2(from, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  char* err = nullptr;
  if (sqlite3_exec(to, "PRAGMA journal_mode=DELETE", nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "journal mode";
    sqlite3_free(err);
    return fail(to, "backup: " + msg);
  }
  sqlite3_close_v2(from);
  from = nullptr;
  if (sqlite3_close(to) != SQLITE_OK) return fail(to, "close " + dst);
  to = nullptr;
  return SyncLargeFile(dst);
}

std::tm LocalTime(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string NameFor(int64_t ms) {
  std::tm tm = LocalTime(ms);
  char buf[64];
  std::strftime(buf, sizeof buf, "tessiv-%Y%m%d-%H%M%S", &tm);
  return buf;
}

// The time in a backup's name; 0 when it is not one.
int64_t TimeOf(const std::string& name) {
  if (!name.starts_with(kPrefix)) return 0;
  std::tm tm{};
  const char* end = strptime(name.c_str() + std::strlen(kPrefix), "%Y%m%d-%H%M%S", &tm);
  if (end == nullptr || (*end != '\0' && *end != '-')) return 0;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  return t < 0 ? 0 : static_cast<int64_t>(t) * 1000;
}

int64_t DayKey(int64_t ms) {
  std::tm tm = LocalTime(ms);
  return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

// Monday-based weeks counted in local days.
int64_t WeekKey(int64_t ms) {
  std::tm tm = LocalTime(ms);
  // Days since a Monday long ago, from the local calendar date.
  std::tm day{};
  day.tm_year = tm.tm_year;
  day.tm_mon = tm.tm_mon;
  day.tm_mday = tm.tm_mday;
  day.tm_hour = 12;
  day.tm_isdst = -1;
  int64_t days = static_cast<int64_t>(std::mktime(&day)) / 86400;  // 1970-01-01 was a Thursday
  int64_t d = days + 3;
  return d >= 0 ? d / 7 : -((-d + 6) / 7);
}

int64_t FileSize(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

}  // namespace

std::vector<BackupEntry> ListBackups(const std::string& folder) {
  std::vector<BackupEntry> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (!e.is_directory(ec)) continue;
    int64_t at = TimeOf(name);
    if (at > 0) out.push_back({name, at});
  }
  std::sort(out.begin(), out.end(), [](const BackupEntry& a, const BackupEntry& b) {
    return a.at != b.at ? a.at > b.at : a.name > b.name;
  });
  return out;
}

std::vector<std::string> RotationVictims(const std::vector<BackupEntry>& entries) {
  std::set<int64_t> days, weeks;
  std::vector<std::string> out;
  for (const BackupEntry& e : entries) {
    const int64_t day = DayKey(e.at);
    if (days.size() < 7 && !days.contains(day)) {
      days.insert(day);
      continue;
    }
    if (days.contains(day)) {
      out.push_back(e.name);  // a second backup of a day kept
      continue;
    }
    const int64_t week = WeekKey(e.at);
    if (weeks.size() < 4 && !weeks.contains(week)) {
      weeks.insert(week);
      continue;
    }
    out.push_back(e.name);
  }
  return out;
}

Backups::Backups(std::string dataDir, hub::Hub& hub)
    : dataDir_(std::move(dataDir)), folder_(dataDir_ + "/backups"), hub_(hub) {}

base::Result<std::string> Backups::make(const std::string& name) {
  if (auto r = base::fs::MkdirAll(folder_, 0700); !r) return base::Fail(r.error());
  const std::string tmp = folder_ + "/" + kTmpPrefix + name;
  std::error_code ec;
  // What a backup cut off by an exit left (one runs at a time).
  for (const auto& e : fs::directory_iterator(folder_, ec)) {
    if (e.path().filename().string().starts_with(kTmpPrefix)) fs::remove_all(e.path(), ec);
  }
  auto made = [&]() -> base::Result<void> {
    if (::mkdir(tmp.c_str(), 0700) != 0) return base::Fail(SysError("create " + tmp, errno));
    const std::string atts = tmp + "/attachments";
    if (::mkdir(atts.c_str(), 0700) != 0) return base::Fail(SysError("create " + atts, errno));
    if (auto r = SnapshotDB(dataDir_ + "/" + kDBName, tmp + "/" + kDBName); !r) return r;
    const std::string from = dataDir_ + "/attachments";
    for (const std::string& f : FilesIn(from)) {
      if (auto r = LinkOrCopy(from + "/" + f, atts + "/" + f); !r) {
        // Gone since it was listed (a deleted session): nothing to keep.
        if (!fs::exists(from + "/" + f)) continue;
        return r;
      }
    }
    if (auto r = SyncPath(atts); !r) return r;
    if (auto r = SyncPath(tmp); !r) return r;
    const std::string dst = folder_ + "/" + name;
    if (::rename(tmp.c_str(), dst.c_str()) != 0) return base::Fail(SysError("rename " + tmp, errno));
    return SyncPath(folder_);
  }();
  if (!made) {
    fs::remove_all(tmp, ec);
    return base::Fail(made.error());
  }
  return folder_ + "/" + name;
}

base::Result<nlohmann::json> Backups::Run() {
  {
    std::lock_guard lk(mu_);
    if (running_) return base::Fail(apierr::New(409, "BACKUP_RUNNING", "a backup is running"));
    running_ = true;
  }
  const int64_t now = model::NowMS();
  std::string name = NameFor(now);
  for (int n = 2; fs::exists(folder_ + "/" + name); ++n) name = NameFor(now) + "-" + std::to_string(n);
  // The copy runs on a thread of its own at the lowest CPU priority (Linux
  // nice values are per thread, and an unprivileged thread cannot raise its
  // own back), so it yields to the threads that answer requests.
  base::Result<std::string> made = base::Fail("backup: not run");
  std::thread worker([&] {
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
    made = make(name);
  });
  worker.join();
  if (made) {
    // Only once the new copy is in place: never fewer good copies than before.
    std::error_code ec;
    for (const std::string& old : RotationVictims(ListBackups(folder_))) {
      fs::remove_all(folder_ + "/" + old, ec);
      if (ec) base::Log("backup: remove " + old + ": " + ec.message());
    }
  } else {
    base::Log("backup failed: " + made.error().Text());
  }
  {
    std::lock_guard lk(mu_);
    running_ = false;
    if (made) {
      error_.clear();
      errorAt_ = 0;
    } else {
      error_ = made.error().Text();
      errorAt_ = now;
    }
  }
  json status = Status();
  hub_.Broadcast({{"type", "backup_status"}, {"status", status}});
  if (!made) return base::Fail(apierr::New(500, "BACKUP_FAILED", "backup failed: " + made.error().Text()));
  return status;
}

nlohmann::json Backups::Status() {
  json out = {{"folder", folder_}, {"last", nullptr}, {"error", nullptr}};
  auto list = ListBackups(folder_);
  if (!list.empty()) {
    const BackupEntry& e = list.front();
    out["last"] = {{"name", e.name},
                   {"at", e.at},
                   {"size", FileSize(folder_ + "/" + e.name + "/" + kDBName)},
                   {"attachments", FilesIn(folder_ + "/" + e.name + "/attachments").size()}};
  }
  std::lock_guard lk(mu_);
  out["running"] = running_;
  if (!error_.empty()) out["error"] = {{"message", error_}, {"at", errorAt_}};
  return out;
}

void Backups::RunWhenDue(const base::Context& ctx) {
  auto wait = std::chrono::minutes(1);
  while (!ctx.WaitFor(wait)) {
    wait = std::chrono::hours(1);
    auto list = ListBackups(folder_);
    if (!list.empty() && model::NowMS() - list.front().at < kIntervalMS) continue;
    (void)Run();  // a failure is logged and shown in Status
  }
}

namespace {
base::Result<void> restoreInto(const std::string& folder, const std::string& dataDir);
}  // namespace

base::Result<void> RestoreBackup(const std::string& backup, const std::string& dataDir) {
  std::string folder = backup;
  while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
  if (folder.ends_with(std::string("/") + kDBName)) folder.resize(folder.size() - std::strlen(kDBName) - 1);
  const std::string db = folder + "/" + kDBName;
  struct stat st{};
  if (::stat(db.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Fail("restore: " + backup + " is not a backup (no " + kDBName + ")");
  }
  std::error_code ec;
  if (fs::exists(dataDir, ec) && !fs::is_empty(dataDir, ec)) {
    return base::Fail("restore: " + dataDir +
                      " is not empty: export or move the current data first (a restore never replaces data)");
  }
  if (auto r = base::fs::MkdirAll(dataDir, 0700); !r) return base::Fail(r.error());
  auto done = restoreInto(folder, dataDir);
  if (!done) {
    // Leave the folder as empty as it was found.
    for (const auto& e : fs::directory_iterator(dataDir, ec)) fs::remove_all(e.path(), ec);
  }
  return done;
}

namespace {

base::Result<void> restoreInto(const std::string& folder, const std::string& dataDir) {
  const std::string db = folder + "/" + kDBName;
  const std::string dst = dataDir + "/" + kDBName;
  if (auto r = CopyFile(db, dst); !r) return r;
  const std::string atts = dataDir + "/attachments";
  if (auto r = base::fs::MkdirAll(atts, 0700); !r) return base::Fail(r.error());
  for (const std::string& f : FilesIn(folder + "/attachments")) {
    if (auto r = LinkOrCopy(folder + "/attachments/" + f, atts + "/" + f); !r) return r;
  }
  // Stored paths name the old folder: point them at the new one.
  sqlite3* c = nullptr;
  if (sqlite3_open_v2(dst.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string msg = c ? sqlite3_errmsg(c) : "out of memory";
    sqlite3_close_v2(c);
    return base::Fail("restore: open " + dst + ": " + msg);
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(c,
                              "update attachments set path = ?1 || substr(path, length(rtrim(path, "
                              "replace(path, '/', ''))) + 1) where path <> ''",
                              -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    const std::string prefix = atts + "/";
    sqlite3_bind_text(stmt, 1, prefix.c_str(), static_cast<int>(prefix.size()), SQLITE_TRANSIENT);
    rc = sqlite3_step(stmt);
  }
  std::string msg = sqlite3_errmsg(c);
  sqlite3_finalize(stmt);
  sqlite3_close_v2(c);
  if (rc != SQLITE_DONE) return base::Fail("restore: " + msg);
  if (auto r = SyncPath(atts); !r) return r;
  return SyncPath(dataDir);
}

}  // namespace
}  // namespace chatsvr
