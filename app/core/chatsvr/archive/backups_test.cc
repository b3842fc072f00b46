// Backups of a real App's data directory: taken while a writer adds turns,
// rotated, failing on a full file system, and restored.
#include "core/chatsvr/archive/backups.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/chatsvr/core/app_fixture.h"
#include "core/model/id.h"
#include "testsupport/bytes_reader.h"

namespace chatsvr {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testsupport::BytesReader;

// One value of a query on a database file opened on its own.
std::string QueryFile(const std::string& path, const char* sql) {
  sqlite3* c = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // "?" stays when the query fails or gives no row, so a comparison shows a plain mismatch; where
  // the result goes to std::stoi, that throws.
  std::string out = "?";
  if (sqlite3_prepare_v2(c, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  sqlite3_close(c);
  return out;
}

// A file that can't be opened reads as empty, so a missing attachment shows up as a mismatch with
// the expected bytes.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Helpers over the fixture's app_: they store sessions and turns straight through its database,
// without the HTTP API, and the turns carry no answer.
class BackupsTest : public AppFixture {
 protected:
  std::string NewSession() {
    model::Session s{.ID = model::NewID(), .Title = "t", .OwnerID = app_->deviceID(), .CreatedAt = 1,
                     .UpdatedAt = 1, .SyncState = "local"};
    EXPECT_TRUE(app_->db().CreateSession(s));
    return s.ID;
  }
  // A question as a send stores it; returns once it is acknowledged.
  void AddQuestion(const std::string& sid, const std::string& parent, const std::string& id, std::string text) {
    model::Turn t{.ID = id, .SessionID = sid, .ParentTurnID = parent, .Q = {.Text = std::move(text)}, .CreatedAt = model::NowMS()};
    // A failure here leaves only this helper; the calling test or writer thread goes on, with the
    // failure recorded.
    auto r = app_->db().AddTurn(t);
    ASSERT_TRUE(r) << r.error().Text();
  }
  std::string Folder() { return app_->backups().Folder(); }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const BackupEntry& e : ListBackups(Folder())) out.push_back(e.name);
    return out;
  }
};

TEST_F(BackupsTest, TakenWhileAWriterSendsHoldsEveryAcknowledgedQuestion) {
  const std::string sid = NewSession();
  BytesReader r("attached bytes");
  auto att = app_->attachments().Save(sid, "a.txt", "text/plain", r, 14);
  ASSERT_TRUE(att);
  // Enough history that the copy takes a while.
  std::string parent = "0";
  for (int i = 0; i < 2000; ++i) {
    const std::string id = "seed-" + std::to_string(i);
    AddQuestion(sid, parent, id, std::string(500, 'x'));
    parent = id;
  }
  std::atomic<bool> stop{false};
  std::atomic<int> acked{0};
  std::thread writer([&] {
    std::string p = parent;
    for (int i = 0; !stop; ++i) {
      const std::string id = "w-" + std::to_string(i);
      AddQuestion(sid, p, id, "question " + std::to_string(i));
      p = id;
      // Raised only once AddQuestion has returned: at 20, the questions w-0 to w-19 have been
      // through the store.
      acked = i + 1;
    }
  });
  while (acked < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Read before Run starts: these questions were acknowledged before the snapshot, so the copy
  // must hold at least that many. Later ones may or may not be in it, hence >= for held below.
  const int before = acked.load();
  auto res = app_->backups().Run();
  const int after = acked.load();
  // Stop and join come before the first ASSERT on the result: returning with the thread still
  // joinable would call std::terminate.
  stop = true;
  writer.join();
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_GT(after, before);  // the writer went on meanwhile

  const std::string name = (*res)["last"]["name"];
  const std::string db = Folder() + "/" + name + "/chatsvr.db";
  EXPECT_EQ(QueryFile(db, "pragma integrity_check"), "ok");
  EXPECT_EQ(QueryFile(db, "pragma journal_mode"), "delete");  // one file, no -wal beside it
  const int held = std::stoi(QueryFile(db, "select count(*) from turns where id like 'w-%'"));
  EXPECT_GE(held, before);
  EXPECT_EQ(QueryFile(db, "select count(*) from turns where id like 'seed-%'"), "2000");
  EXPECT_EQ(ReadBytes(Folder() + "/" + name + "/attachments/" + att->ID), "attached bytes");
  EXPECT_EQ((*res)["last"]["attachments"], 1);
  EXPECT_TRUE((*res)["error"].is_null());
  // The attachment is linked, not copied.
  EXPECT_EQ(fs::hard_link_count(Folder() + "/" + name + "/attachments/" + att->ID), 2u);
}

TEST(BackupRotation, KeepsTheNewestOfSevenDaysAndOfFourWeeksBefore) {
  std::vector<BackupEntry> list;
  // Noon of 60 days back to today, and a second backup today at 13:00.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // Noon stays on its own date even if the clocks change by an hour, and tm_isdst = -1 lets mktime
  // work out whether summer time applies.
  tm.tm_hour = 12;
  tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  const int64_t noon = static_cast<int64_t>(std::mktime(&tm)) * 1000;
  // RotationVictims expects the newest first, so the 13:00 copy leads. It takes today's place, and
  // day-0 at noon must be removed.
  list.push_back({"today-13", noon + 3600 * 1000});
  for (int d = 0; d < 60; ++d) {
    std::tm day = tm;
    // tm_mday may fall to zero or below; mktime carries it into the month before. On 3 March of a
    // common year, d = 5 gives -2, which is 26 February.
    day.tm_mday -= d;
    day.tm_isdst = -1;
    list.push_back({"day-" + std::to_string(d), static_cast<int64_t>(std::mktime(&day)) * 1000});
  }
  auto victims = RotationVictims(list);
  std::set<std::string> gone(victims.begin(), victims.end());
  std::vector<std::string> kept;
  for (const auto& e : list) {
    if (!gone.contains(e.name)) kept.push_back(e.name);
  }
  ASSERT_EQ(kept.size(), 11u);
  // The 7 newest days (today's newest copy), then one per older week.
  EXPECT_EQ(std::vector<std::string>(kept.begin(), kept.begin() + 7),
            (std::vector<std::string>{"today-13", "day-1", "day-2", "day-3", "day-4", "day-5", "day-6"}));
  // Starts at 8 because kept[7] is the first weekly copy. With daily copies, each earlier week
  // keeps its Sunday: if kept[7] is a Wednesday, the next is 3 days older and those after it 7
  // days apart. substr(4) drops "day-" and leaves the age in days.
  for (size_t i = 8; i < kept.size(); ++i) {
    const int prev = std::stoi(kept[i - 1].substr(4)), cur = std::stoi(kept[i].substr(4));
    EXPECT_GT(cur - prev, 0);
    EXPECT_LE(cur - prev, 7) << kept[i];
  }
  EXPECT_TRUE(RotationVictims({}).empty());
}

TEST_F(BackupsTest, RunRemovesOnlyWhatRotationAllows) {
  // Forty older backups, one a day.
  for (int d = 1; d <= 40; ++d) {
    std::time_t t = std::time(nullptr) - d * 86400;
    std::tm tm{};
    localtime_r(&t, &tm);
    char name[64];
    // The name gives the backup its date, as BackupEntry.at is read from it; that these files are
    // all written just now doesn't matter.
    std::strftime(name, sizeof name, "tessiv-%Y%m%d-%H%M%S", &tm);
    fs::create_directories(Folder() + "/" + name + "/attachments");
    std::ofstream(Folder() + "/" + name + "/chatsvr.db") << "old";
  }
  fs::create_directories(Folder() + "/not-a-backup");
  auto res = app_->backups().Run();
  ASSERT_TRUE(res) << res.error().Text();
  auto names = Names();
  // 41 backups with the new one: today and the 6 days before it stay, then 4 weekly ones. Days 7
  // to 40 are 34 days, enough for four calendar weeks on whatever weekday the test runs.
  EXPECT_EQ(names.size(), 11u);
  EXPECT_EQ(names.front(), (*res)["last"]["name"]);
  EXPECT_TRUE(fs::exists(Folder() + "/not-a-backup"));  // what is not a backup is left alone
}

TEST_F(BackupsTest, AFullFileSystemFailsCleanlyAndKeepsTheOlderCopy) {
  const std::string sid = NewSession();
  AddQuestion(sid, "0", "q1", std::string(200000, 'y'));  // the database outgrows the limit below
  auto first = app_->backups().Run();
  ASSERT_TRUE(first) << first.error().Text();
  const std::string good = (*first)["last"]["name"];

  // Files may not grow past 64 KiB from here on, as on a full disk (the
  // signal that would end the process is ignored, so writes fail with EFBIG).
  struct rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldSignal = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit goes down, so the process may raise it again afterwards. It holds for the
  // whole process, the app's threads included.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // a name of its own
  auto second = app_->backups().Run();
  // Put back before the result is checked: an ASSERT returning earlier would leave the small limit
  // on for the rest of the process.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  signal(SIGXFSZ, oldSignal);

  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), "BACKUP_FAILED");
  EXPECT_EQ(Names(), std::vector<std::string>{good});
  for (const auto& e : fs::directory_iterator(Folder())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-")) << e.path();
  }
  EXPECT_EQ(QueryFile(Folder() + "/" + good + "/chatsvr.db", "pragma integrity_check"), "ok");
  json status = app_->backups().Status();
  EXPECT_EQ(status["last"]["name"], good);
  ASSERT_TRUE(status["error"].is_object());
  EXPECT_FALSE(status["error"]["message"].get<std::string>().empty());
  // Through the API too.
  auto r = DoAuth("GET", "/api/backups");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["error"], status["error"]);
}

TEST_F(BackupsTest, RestoreIntoAnEmptyFolderOnlyAndTheAppStartsWithTheBackupsData) {
  const std::string sid = NewSession();
  AddQuestion(sid, "0", "q1", "kept question");
  BytesReader r("image bytes");
  auto att = app_->attachments().Save(sid, "p.png", "image/png", r, 11);
  ASSERT_TRUE(att);
  auto res = DoAuth("POST", "/api/backups", {{"Content-Type", "application/json"}}, "{}");
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string backup = Folder() + "/" + json::parse(res.body)["last"]["name"].get<std::string>();
  const std::string device = app_->deviceID();

  testsupport::TempDir other;
  const std::string busy = other.path().string() + "/busy";
  fs::create_directories(busy);
  std::ofstream(busy + "/something") << "newer data";
  auto refused = RestoreBackup(backup, busy);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("not empty"), std::string::npos);
  EXPECT_EQ(ReadBytes(busy + "/something"), "newer data");

  const std::string fresh = other.path().string() + "/fresh";
  // The path of the database file is used here, where the refused call passed the folder. fresh
  // does not exist yet: an absent directory is as good as an empty one.
  auto restored = RestoreBackup(backup + "/chatsvr.db", fresh);
  ASSERT_TRUE(restored) << restored.error().Text();

  Config cfg;
  cfg.DataDir = fresh;
  cfg.Port = testsupport::FreePort();
  auto b = App::New(cfg, FastTuning());
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ((*b)->deviceID(), device);
  auto turns = (*b)->db().Turns(sid);
  ASSERT_TRUE(turns);
  ASSERT_EQ(turns->size(), 1u);
  EXPECT_EQ(turns->front().Q.Text, "kept question");
  auto rec = (*b)->db().Attachment(att->ID);
  ASSERT_TRUE(rec);
  // The backup was taken from another data directory; without the rewritten path the record would
  // still point at the file there.
  EXPECT_EQ(rec->Path, fresh + "/attachments/" + att->ID);
  EXPECT_EQ(ReadBytes(rec->Path), "image bytes");
  EXPECT_TRUE((*b)->Close());
}

}  // namespace
}  // namespace chatsvr
