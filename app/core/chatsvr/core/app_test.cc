/*
 * Checks what an App does with its data directory, database and port between App::New and Close.
 * The tests build their own App on a TempDir through ConfigIn instead of using AppFixture, so they
 * can lay out files and rows beforehand or open one directory twice. Identity, token and settings
 * can be read right after App::New, while the tests of repair, the file sweep and listening also
 * call Start with a cancelable context. Rows are seeded through store::OpenStore in an inner block
 * that closes the store before App::New opens the same directory.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/base/fs.h"
#include "core/chatsvr/core/app_fixture.h"
#include "core/httpx/server_test_util.h"
#include "core/model/id.h"

namespace chatsvr {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Masks off the file type bits, so files and directories both compare with plain octal values such
// as 0700. If stat fails, the zeroed struct yields 0 next to the recorded failure.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// gethostname may leave a truncated name unterminated. Passing one byte less than the zeroed
// buffer keeps the last byte as the terminator.
std::string HostName() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

// The directory need not exist yet, since App::New creates it. DeviceName keeps its default; tests
// that compare the name with a fixed value set it themselves.
Config ConfigIn(const fs::path& dir) {
  Config c;
  c.DataDir = dir.string();
  c.Port = testsupport::FreePort();
  return c;
}

// None of the three levels of a/b/data exists at first, so App::New has to make them, and the mode
// is checked on the outermost as well as the innermost. The second App shares nothing in memory
// with the first, so an equal id and token must have come from the disk.
TEST(AppLifecycleTest, FirstStartMakesIdentityAndSecondReusesIt) {
  testsupport::TempDir tmp;
  const fs::path data = tmp.Join("a/b/data");
  std::string id, token;
  {
    auto app = App::New(ConfigIn(data));
    ASSERT_TRUE(app.has_value()) << app.error().Text();
    EXPECT_EQ(Mode(data), 0700u);
    EXPECT_EQ(Mode(tmp.Join("a")), 0700u);
    EXPECT_EQ(Mode(data / "chatsvr.db"), 0600u);
    EXPECT_EQ(Mode(data / "api-token"), 0600u);
    token = (*app)->token();
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(base::fs::ReadFile(data / "api-token").value(), token);
    id = (*app)->deviceID();
    EXPECT_EQ(id.size(), model::kIDLength);
    // With no name configured the host name is used, and it is also stored, so the preference and
    // the device_name row must agree.
    EXPECT_EQ((*app)->prefs().Device(), HostName());
    EXPECT_EQ((*app)->db().KV("device_name").value(), HostName());
    EXPECT_TRUE((*app)->Close());
  }
  auto again = App::New(ConfigIn(data));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->deviceID(), id);
  EXPECT_EQ((*again)->token(), token);
  EXPECT_EQ((*again)->URL(), "http://127.0.0.1:0/auth?t=" + token);  // no port before Start
}

// One line end is dropped before the length is measured, and 32 characters is the shortest token
// kept. For example, 31 letters plus a newline fill 32 bytes but leave a token of 31, so the file
// is replaced, while 64 characters plus two newlines give a token of 65.
TEST(AppLifecycleTest, TokenFileRules) {
  struct Case {
    std::string content;
    bool kept;
    std::string token;  // the token read when kept
  };
  const std::string hex(64, 'c');
  Case cases[] = {
      {std::string(31, 'a'), false, ""},
      {std::string(32, 'b'), true, std::string(32, 'b')},
      {hex, true, hex},
      // One line end of a hand-edited file is not part of the token.
      {hex + "\n", true, hex},
      {hex + "\r\n", true, hex},
      {hex + "\n\n", true, hex + "\n"},
      {" " + hex + "\t\n", true, " " + hex + "\t"},  // every other byte is kept
      {std::string(31, 'a') + "\n", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    testsupport::TempDir tmp;
    fs::create_directories(tmp.Join("d"));
    // Written as 0644 so that the 0600 expected below for a replaced file proves that the mode was
    // tightened too.
    ASSERT_TRUE(base::fs::WriteFile(tmp.Join("d/api-token"), c.content, 0644));
    auto app = App::New(ConfigIn(tmp.Join("d")));
    ASSERT_TRUE(app.has_value());
    if (c.kept) {
      EXPECT_EQ((*app)->token(), c.token);
      EXPECT_EQ(base::fs::ReadFile(tmp.Join("d/api-token")).value(), c.content);  // untouched
    } else {
      // A rejected file is not an error: App::New succeeds, makes a fresh token of 64 characters
      // and overwrites the file with it.
      EXPECT_EQ((*app)->token().size(), 64u);
      EXPECT_EQ(base::fs::ReadFile(tmp.Join("d/api-token")).value(), (*app)->token());
      EXPECT_EQ(Mode(tmp.Join("d/api-token")), 0600u);
    }
  }
}

TEST(AppLifecycleTest, RelativeDataDirectoryBecomesAbsolute) {
  testsupport::TempDir tmp;
  // The temporary directory may itself be reached through a symbolic link, so it is resolved first
  // to give one definite absolute path to compare with.
  const fs::path want = fs::canonical(tmp.path()) / "rel" / "data";
  // Neither rel nor x exists, so the path has to be cleaned up by its text alone: rel/./x/../data/
  // must come out as rel/data, without the trailing slash.
  Config cfg = ConfigIn(fs::relative(want.parent_path(), fs::current_path()) / "./x/../data/");
  ASSERT_TRUE(fs::path(cfg.DataDir).is_relative());
  auto app = App::New(cfg);
  ASSERT_TRUE(app.has_value()) << app.error().Text();
  EXPECT_EQ((*app)->dataDir(), want.string());
  EXPECT_TRUE(fs::exists(want / "api-token"));
}

// Each case writes raw rows, starts from the defaults and changes just the fields those rows
// should affect. The flags take exact values: "1" turns thinking or search on and "0" turns
// safety_check off, while "true", "yes" and "false" leave the defaults. Empty base_url and model
// rows fall back to the defaults too.
TEST(AppLifecycleTest, SettingsParsing) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> kv;
    Settings want;
  };
  Settings defaults{"", DefaultBaseURL(), "vantrel-flash", false, false, true, "dev"};
  auto with = [&](auto f) {
    Settings s = defaults;
    f(s);
    return s;
  };
  std::vector<Case> cases = {
      {{}, defaults},
      {{{"thinking", "true"}, {"search", "yes"}, {"safety_check", "false"}}, defaults},
      {{{"thinking", "1"}, {"search", "1"}, {"safety_check", "0"}}, with([](Settings& s) {
         s.Thinking = s.Search = true;
         s.SafetyCheck = false;
       })},
      {{{"api_key", "sk-x"}, {"base_url", "http://llm.local"}, {"model", "m2"}},
       with([](Settings& s) {
         s.APIKey = "sk-x";
         s.BaseURL = "http://llm.local";
         s.Model = "m2";
       })},
      {{{"base_url", ""}, {"model", ""}, {"device_name", "laptop"}},
       with([](Settings& s) { s.DeviceName = "laptop"; })},
  };
  for (const Case& c : cases) {
    testsupport::TempDir tmp;
    {
      auto st = store::OpenStore(tmp.path().string());
      ASSERT_TRUE(st.has_value());
      for (const auto& [k, v] : c.kv) ASSERT_TRUE((*st)->SetKV(k, v));
      (void)(*st)->Close();
    }
    Config cfg = ConfigIn(tmp.path());
    // The configured name applies when there is no device_name row; the last case stores "laptop",
    // which must win over "dev".
    cfg.DeviceName = "dev";
    auto app = App::New(cfg);
    ASSERT_TRUE(app.has_value());
    Settings got = (*app)->prefs().Get();
    EXPECT_EQ(got.APIKey, c.want.APIKey);
    EXPECT_EQ(got.BaseURL, c.want.BaseURL);
    EXPECT_EQ(got.Model, c.want.Model);
    EXPECT_EQ(got.Thinking, c.want.Thinking);
    EXPECT_EQ(got.Search, c.want.Search);
    EXPECT_EQ(got.SafetyCheck, c.want.SafetyCheck);
    EXPECT_EQ(got.DeviceName, c.want.DeviceName);
  }
}

// Rows left behind by an earlier run: sessions of this and another device,
// one synced, turns with and without answers and local output.
TEST(AppLifecycleTest, StartRepairsCutOffTurnsAndDetachesSyncedSessions) {
  testsupport::TempDir tmp;
  // The sessions below need this device's real id as owner, so a first App is made just to create
  // it, and is destroyed before the store is opened directly.
  std::string me;
  {
    auto app = App::New(ConfigIn(tmp.path()));
    ASSERT_TRUE(app.has_value());
    me = (*app)->deviceID();
  }
  {
    auto st = store::OpenStore(tmp.path().string());
    ASSERT_TRUE(st.has_value());
    store::Store& db = **st;
    // Only a synced session gets a server id, so the check further down that it is empty shows
    // that detaching cleared it.
    auto session = [&](const char* id, const std::string& owner, const char* sync) {
      model::Session s{id, "t", owner, 1, 1, sync, std::string(sync) == "synced" ? "srv" : ""};
      ASSERT_TRUE(db.CreateSession(s));
    };
    session("S_LOCAL", me, "local");
    session("S_SYNCED_OTHER", "OTHER", "synced");
    session("S_OTHER_LOCAL", "OTHER", "local");
    // Turns are stored without an answer, which is what makes them count as open. Just T_DONE gets
    // one below.
    auto turn = [&](const char* id, const char* sid) {
      model::Turn t;
      t.ID = id;
      t.SessionID = sid;
      t.ParentTurnID = "0";
      t.Q.Text = "q";
      t.CreatedAt = 1;
      ASSERT_TRUE(db.UpsertTurn(t));
    };
    turn("T_OPEN", "S_LOCAL");
    turn("T_DONE", "S_LOCAL");
    turn("T_PREEMPTED", "S_LOCAL");
    turn("T_SYNCED", "S_SYNCED_OTHER");
    turn("T_FOREIGN", "S_OTHER_LOCAL");
    model::Answer done;
    done.Status = "done";
    done.CreatedAt = 5;
    ASSERT_TRUE(db.PutAnswer("T_DONE", "local", done));
    // Output kept by a generation cut off while its session was being
    // deleted: the kill came before the delete, the turn is still open.
    ASSERT_TRUE(db.PutLocalOutput("T_PREEMPTED", "S_LOCAL", {json{{"type", "text"}, {"text", "so far"}}},
                                  "preempted"));
    (void)db.Close();
  }
  Config cfg = ConfigIn(tmp.path());
  auto app = App::New(cfg);
  ASSERT_TRUE(app.has_value());
  auto ctx = base::WithCancel(base::Context::Background());
  ASSERT_TRUE((*app)->Start(ctx.ctx));
  store::Store& db = (*app)->db();

  auto synced = db.Session("S_SYNCED_OTHER").value();
  EXPECT_EQ(synced.SyncState, "local");
  EXPECT_EQ(synced.OwnerID, me);
  EXPECT_EQ(synced.ServerID, "");
  EXPECT_EQ(db.Session("S_OTHER_LOCAL")->OwnerID, "OTHER");  // local sessions keep their owner

  // T_SYNCED and T_FOREIGN both start in sessions owned by OTHER, but with different outcomes: the
  // synced session passes to this device and its turn is aborted, while the local one keeps its
  // owner and its turn stays open. T_DONE shows that an existing answer is not overwritten.
  struct Want {
    const char* turn;
    const char* status;  // "" = still no answer
  };
  for (Want w : {Want{"T_OPEN", "aborted"}, Want{"T_DONE", "done"}, Want{"T_PREEMPTED", "aborted"},
                 Want{"T_SYNCED", "aborted"}, Want{"T_FOREIGN", ""}}) {
    auto t = db.Turn(w.turn);
    ASSERT_TRUE(t.has_value()) << w.turn;
    if (*w.status == '\0') {
      EXPECT_FALSE(t->Answer.has_value()) << w.turn;
      continue;
    }
    ASSERT_TRUE(t->Answer.has_value()) << w.turn;
    EXPECT_EQ(t->Answer->Status, w.status) << w.turn;
  }
  auto repaired = db.Turn("T_OPEN")->Answer.value();
  EXPECT_TRUE(repaired.Blocks.empty());
  EXPECT_TRUE(repaired.StopReason.empty());
  EXPECT_FALSE(repaired.Usage.has_value());
  // The turn was created at 1, so a value above 1000 cannot have been copied from it.
  EXPECT_GT(repaired.CreatedAt, 1000);
  // Two layers are unwrapped here: value() takes the result of the lookup, value_or the optional
  // state inside it.
  EXPECT_EQ(db.AnswerState("T_OPEN").value().value_or(""), "local");
  auto kept = db.LocalOutput("T_PREEMPTED");  // the output stays beside the answer
  ASSERT_TRUE(kept.found);
  ASSERT_EQ(kept.blocks.size(), 1u);
  EXPECT_EQ(kept.blocks[0]["text"], "so far");
  ctx.cancel();
  EXPECT_TRUE((*app)->Close());
}

// Files in the attachments folder after an earlier run was killed: the
// start-up sweep removes old files that no record names and nothing else.
TEST(AppLifecycleTest, StartRemovesOldAttachmentFilesWithoutRecord) {
  testsupport::TempDir tmp;
  const fs::path dir = tmp.Join("attachments");
  fs::create_directories(dir / "old-folder");
  // One minute past the age limit, so the files are clearly old however long the test takes.
  const auto old = fs::file_time_type::clock::now() - kOrphanFileAge - std::chrono::minutes(1);
  // BY_PATH is kept by a record with another id and another folder, so a match on the last part of
  // the recorded path is enough to protect a file.
  struct Case {
    const char* name;
    bool old;
    const char* record;  // attachment id naming the file, "" for none
    const char* recordPath;
    bool kept;
  };
  const Case cases[] = {
      {"ORPHAN", true, "", "", false},
      {"FRESH", false, "", "", true},  // an upload may still be writing it
      {"BY_ID", true, "BY_ID", "", true},
      {"BY_PATH", true, "OTHER_ID", "/elsewhere/attachments/BY_PATH", true},
  };
  {
    auto st = store::OpenStore(tmp.path().string());
    ASSERT_TRUE(st.has_value());
    for (const Case& c : cases) {
      ASSERT_TRUE(base::fs::WriteFile(dir / c.name, "bytes", 0600));
      if (c.old) fs::last_write_time(dir / c.name, old);
      if (*c.record != '\0') {
        model::StoredAttachment a;
        a.ID = c.record;
        a.Name = "f";
        a.MIME = "text/plain";
        // An empty recordPath in the table stands for the file's real path.
        a.Path = *c.recordPath != '\0' ? c.recordPath : (dir / c.name).string();
        ASSERT_TRUE((*st)->PutAttachment(a));
      }
    }
    (void)(*st)->Close();
  }
  // Made as old as the orphans, so its age cannot be the reason it survives.
  fs::last_write_time(dir / "old-folder", old);
  // While the sweep runs, after it listed the folder: an import links an old
  // file under a new name and records it (the link keeps the old write
  // time), and a download replaces an old file that had no record yet.
  for (const char* name : {"LINKED_SOURCE", "REPLACED"}) {
    ASSERT_TRUE(base::fs::WriteFile(dir / name, "bytes", 0600));
    fs::last_write_time(dir / name, old);
  }
  ASSERT_EQ(::link((dir / "LINKED_SOURCE").c_str(), (dir / "LINKED").c_str()), 0);
  // The hook in tuning needs the App, which does not exist until tuning has been passed to
  // App::New. The hook captures this pointer by reference, so it must be set before Start.
  App* running = nullptr;
  Tuning tuning;
  // Both changes come after the listing, so a sweep that trusted its first look would delete both
  // files. LINKED survives only if records are looked up again, and REPLACED only if its write
  // time is read again, since the rename brings in a new file.
  tuning.sweep_listed = [&] {
    model::StoredAttachment a;
    a.ID = "LINKED";
    a.Name = "f";
    a.MIME = "text/plain";
    a.Path = (dir / "LINKED").string();
    EXPECT_TRUE(running->db().PutAttachment(a));
    EXPECT_TRUE(base::fs::WriteFile(dir / "REPLACED.tmp", "new bytes", 0600));
    fs::rename(dir / "REPLACED.tmp", dir / "REPLACED");
  };
  auto app = App::New(ConfigIn(tmp.path()), tuning);
  ASSERT_TRUE(app.has_value());
  running = app->get();
  auto ctx = base::WithCancel(base::Context::Background());
  ASSERT_TRUE((*app)->Start(ctx.ctx));
  // Canceling at once must not cut the sweep short: ORPHAN and LINKED_SOURCE are still expected to
  // be gone.
  ctx.cancel();
  EXPECT_TRUE((*app)->Close());  // waits for the sweep
  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir / c.name), c.kept) << c.name;
  EXPECT_TRUE(fs::is_directory(dir / "old-folder"));
  EXPECT_TRUE(fs::exists(dir / "LINKED"));
  EXPECT_FALSE(fs::exists(dir / "LINKED_SOURCE"));  // no record names it
  EXPECT_EQ(base::fs::ReadFile(dir / "REPLACED").value_or(""), "new bytes");
}

TEST(AppLifecycleTest, SecondInstanceOnTheSamePortFails) {
  testsupport::TempDir tmp;
  Config cfg = ConfigIn(tmp.Join("one"));
  auto first = App::New(cfg);
  ASSERT_TRUE(first.has_value());
  auto ctx = base::WithCancel(base::Context::Background());
  ASSERT_TRUE((*first)->Start(ctx.ctx));

  Config cfg2 = cfg;
  // A separate data directory leaves the port as the only thing the two Apps can clash over.
  cfg2.DataDir = tmp.Join("two").string();
  auto second = App::New(cfg2);
  ASSERT_TRUE(second.has_value());
  auto r = (*second)->Start(ctx.ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kPortInUse));
  // The error carries the port number as data, so a caller need not parse it out of the text.
  EXPECT_EQ(r.error().Find(base::ErrorKind::kPortInUse)->value(), cfg.Port);
  EXPECT_NE(r.error().Text().find("address already in use"), std::string::npos) << r.error().Text();
  EXPECT_TRUE(isAddrInUse(r.error()));
  ctx.cancel();
}

TEST(AppLifecycleTest, PortInUseErrorText) {
  EXPECT_EQ(PortInUseError(5217, base::Error("")).Text(),
            "listen 127.0.0.1:5217: address already in use");
  // This is the wording Windows uses for the same condition, recognized from the text of a plain
  // error.
  EXPECT_TRUE(isAddrInUse(base::Error("Only one usage of each socket address is permitted")));
  EXPECT_FALSE(isAddrInUse(base::Error("permission denied")));
}

TEST(AppLifecycleTest, ServingThatStopsOnItsOwnIsReported) {
  testsupport::TempDir tmp;
  auto app = App::New(ConfigIn(tmp.Join("d")));
  ASSERT_TRUE(app.has_value());
  auto run = base::WithCancel(base::Context::Background());
  ASSERT_TRUE((*app)->Start(run.ctx));
  EXPECT_FALSE((*app)->failed().Done());
  EXPECT_FALSE((*app)->failure().has_value());
  // Breaks the listening socket from outside without canceling the run context, so the App has to
  // notice the failure itself. failure() is read only after failed() has fired.
  ASSERT_TRUE(httpx::testing_util::BreakListener((*app)->port()));
  ASSERT_TRUE((*app)->failed().WaitFor(std::chrono::seconds(5)));
  ASSERT_TRUE((*app)->failure().has_value());
  // Only the prefix is compared, because the rest is the system's own error text.
  EXPECT_TRUE((*app)->failure()->Text().starts_with("http server: accept: ")) << (*app)->failure()->Text();
  run.cancel();
  EXPECT_TRUE((*app)->Close());
}

// Port 0 does not ask the system for a free port as it would in bind; it selects 5217. Another
// process may hold that port, so this one error skips the test, while any other still fails it.
TEST(AppLifecycleTest, PortZeroMeansTheFixedPort) {
  testsupport::TempDir tmp;
  Config cfg = ConfigIn(tmp.path());
  cfg.Port = 0;
  auto app = App::New(cfg);
  ASSERT_TRUE(app.has_value());
  auto ctx = base::WithCancel(base::Context::Background());
  auto r = (*app)->Start(ctx.ctx);
  if (!r && r.error().Is(base::ErrorKind::kPortInUse)) GTEST_SKIP() << "5217 is busy here";
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ((*app)->port(), 5217);
  ctx.cancel();
}

}  // namespace
}  // namespace chatsvr
