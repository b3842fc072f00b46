/*
 * Exercises Open on real files: the modes of what it creates, the settings of the connection, the
 * error texts, and waiting for another connection's lock. The fixture gives each test its own
 * temporary directory and removes it afterwards, so no database outlives its test.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/xdb/db.h"

namespace xdb {
namespace {

namespace fs = std::filesystem;

class OpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
    // buffer.
    std::string tmpl = (fs::temp_directory_path() / "xdb_open_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits, so the result compares directly with values such as 0600.
    return st.st_mode & 0777;
  }

  static std::string Pragma(Db& db, const std::string& name) {
    std::string v;
    auto r = db.QueryRow("pragma " + name, {}, [&](const Row& row) -> base::Result<void> {
      v = row.Text(0);
      return {};
    });
    EXPECT_TRUE(r) << name;
    return v;
  }

  std::string dir_;
};

// Restores the process umask when it goes out of scope.
struct UmaskScope {
  // umask returns the mask it replaces, so one call both sets the new mask and saves the old one.
  explicit UmaskScope(mode_t m) : old(::umask(m)) {}
  ~UmaskScope() { ::umask(old); }
  mode_t old;
};

TEST_F(OpenTest, CreatesPrivateDirectoryAndFiles) {
  // A mask of 022 leaves the read bits of group and others alone, so a mode of 0600 below cannot
  // be the work of the mask.
  UmaskScope mask(022);
  std::string data = dir_ + "/a/b";
  std::string path = data + "/chatsvr.db";
  auto db = Open(path);
  ASSERT_TRUE(db) << db.error().Text();
  ASSERT_TRUE(db->Exec("create table x (v text)"));
  ASSERT_TRUE(db->Exec("insert into x values('secret')"));

  EXPECT_EQ(Mode(dir_ + "/a"), 0700u);
  EXPECT_EQ(Mode(data), 0700u);
  EXPECT_EQ(Mode(path), 0600u);
  // SQLite gives the -wal and -shm files the mode of the database file. They are checked while db
  // is open because closing the last connection normally deletes them.
  ASSERT_TRUE(fs::exists(path + "-wal"));
  EXPECT_EQ(Mode(path + "-wal"), 0600u);
  ASSERT_TRUE(fs::exists(path + "-shm"));
  EXPECT_EQ(Mode(path + "-shm"), 0600u);
}

TEST_F(OpenTest, ConnectionSettings) {
  auto db = Open(dir_ + "/s.db");
  ASSERT_TRUE(db) << db.error().Text();
  EXPECT_EQ(Pragma(*db, "journal_mode"), "wal");
  EXPECT_EQ(Pragma(*db, "foreign_keys"), "1");
  EXPECT_EQ(Pragma(*db, "busy_timeout"), "5000");

  // The time-out belongs to a connection, not to the file, so a second one on the same database
  // can differ.
  auto shorter = Open(dir_ + "/s.db", Options{.busy_timeout_ms = 250});
  ASSERT_TRUE(shorter) << shorter.error().Text();
  EXPECT_EQ(Pragma(*shorter, "busy_timeout"), "250");
}

TEST_F(OpenTest, FailuresAreReported) {
  // A regular file where a directory is needed.
  std::ofstream(dir_ + "/file") << "x";
  auto noDir = Open(dir_ + "/file/sub/chatsvr.db");
  ASSERT_FALSE(noDir);
  EXPECT_EQ(noDir.error().Text().rfind("create data dir: ", 0), 0u) << noDir.error().Text();
  EXPECT_NE(noDir.error().Text().find("Not a directory"), std::string::npos)
      << noDir.error().Text();

  std::ofstream(dir_ + "/junk.db") << std::string(4096, 'j');
  auto junk = Open(dir_ + "/junk.db");
  ASSERT_FALSE(junk);
  EXPECT_NE(junk.error().Text().find("file is not a database"), std::string::npos)
      << junk.error().Text();

  for (const char* special : {"", ":memory:", "file:x.db?mode=memory"}) {
    auto r = Open(special);
    ASSERT_FALSE(r) << special;
    EXPECT_NE(r.error().Text().find("want the path of a database file"), std::string::npos);
  }

  // Creating the file fails quietly here because the path exists, which leaves the error to
  // SQLite.
  auto isDir = Open(dir_);
  ASSERT_FALSE(isDir);
  EXPECT_NE(isDir.error().Text().find("unable to open database file"), std::string::npos)
      << isDir.error().Text();
}

// Another connection holding an exclusive lock makes Open fail with SQLite's
// busy error once the busy time-out has passed, and Open waits for a lock
// released within it.
TEST_F(OpenTest, LockedDatabase) {
  std::string path = dir_ + "/locked.db";
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // The uncommitted insert keeps the exclusive lock, and outside WAL mode that shuts out readers
  // as well.
  ASSERT_EQ(sqlite3_exec(other, "create table t(x); begin exclusive; insert into t values(1);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);

  auto busy = Open(path, Options{.busy_timeout_ms = 200});
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().Text().find("database is locked"), std::string::npos)
      << busy.error().Text();
  EXPECT_TRUE(IsBusy(busy.error()));

  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sqlite3_exec(other, "commit", nullptr, nullptr, nullptr);
  });
  auto waited = Open(path);
  // Joined before the assertion: a failed ASSERT returns from the test, and destroying a joinable
  // thread ends the process.
  release.join();
  ASSERT_TRUE(waited) << waited.error().Text();
  int64_t rows = 0;
  ASSERT_TRUE(*waited->QueryRow("select count(*) from t", {}, [&](const Row& r) {
    rows = r.Int(0);
    return base::Result<void>{};
  }));
  EXPECT_EQ(rows, 1);
  sqlite3_close(other);
}

}  // namespace
}  // namespace xdb
