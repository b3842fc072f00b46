#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/base/fs.h"
#include "core/xdb/db.h"
#include "core/xdb/pragmas.h"

namespace xdb {
namespace {

std::string ParentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates a missing database file readable by the user alone. umask may only
// narrow the mode of open(2), so the mode is set again on the new file.
void CreatePrivateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;  // exists already, or SQLite reports the real failure
  (void)::fchmod(fd, 0600);
  ::close(fd);
}

}  // namespace

base::Result<Db> Open(const std::string& path, const Options& opts) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) {
    return base::Fail("xdb: want the path of a database file, got \"" + path + "\"");
  }
  if (std::string dir = ParentDir(path); !dir.empty()) {
    if (auto r = base::fs::MkdirAll(dir, 0700); !r) {
      return base::Fail(base::Error::Wrap(r.error(), "create data dir"));
    }
  }
  CreatePrivateFile(path);

  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // The Db closes the handle on every failure below, also when open failed.
  Db db(raw);
  if (rc != SQLITE_OK) {
    std::string msg = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return base::Fail(base::Error(msg).set_value(rc));
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, opts.busy_timeout_ms);
  // journal_mode reads the file header: the first real access to the file.
  if (auto r = db.Exec("pragma journal_mode=WAL"); !r) return base::Fail(r.error());
  if (auto r = db.Exec("pragma foreign_keys=1"); !r) return base::Fail(r.error());
  if (auto r = db.Exec(kCacheSizePragma); !r) return base::Fail(r.error());
  if (opts.setup) {
    if (auto r = opts.setup(raw); !r) return base::Fail(r.error());
  }
  return db;
}

}  // namespace xdb
