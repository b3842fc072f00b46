// Two real tessiv processes paired with a real tessiv-sync: a session made
// and answered on one reaches the other with its answer, the other takes it
// over and continues it, and the first sees it read-only with the new turn.
// A device catches up with a full pass when it starts (the processes are
// restarted for that). The LLM service is the fake one.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/base/fs.h"
#include "testsupport/fake_llm.h"
#include "testsupport/http_client.h"
#include "testsupport/sync_process.h"
#include "testsupport/temp_dir.h"

// POSIX leaves this declaration to the program; Start hands it to posix_spawn so the child runs
// with the test's own environment.
extern char** environ;

namespace syncsvr {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPassword = "shared by my devices";

// Polls ok every 100 ms until it holds or limit has passed. The last call after the loop counts a
// condition that came true during the final sleep. The limit decides when polling stops, not how
// long one ok call may take.
bool Eventually(const std::function<bool()>& ok, std::chrono::seconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ok();
}

// One tessiv -serve process with its data directory.
class AppProcess {
 public:
  // Runs also when a failed ASSERT leaves the test early, so the process does not outlive its
  // test.
  ~AppProcess() { Stop(); }
  void Stop() {
    // The guard makes Stop harmless before Start and when called twice: kill with pid -1 would
    // signal every process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waits for the exit as well as reaping the child, so Restart never has two processes on one
      // data directory.
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // Keeps the data directory, so what the process stored there is still found, but Start picks a
  // new port and reads the token again.
  void Restart() {
    Stop();
    Start(data_);
  }
  // Returns void because the ASSERT macros leave a function with a plain return. Comes back once
  // the process answers its health check.
  void Start(const std::string& data) {
    data_ = data;
    port_ = testsupport::FreePort();
    std::vector<std::string> args = {TESSIV_BINARY, "-serve", "-no-open", "-port", std::to_string(port_), "-data", data};
    // The pointers refer into the strings of args, which must therefore stay alive and unchanged
    // until the spawn. The closing null ends the list for the child.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string log = data + ".log";
    // Standard output is dropped. Standard error goes to "<data>.log" beside the data directory,
    // in append mode, so the log of a restarted process follows that of the earlier run and
    // failure messages can show both.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The spawn succeeds before the server listens, so refused connections are expected here and
    // simply polled again.
    ASSERT_TRUE(Eventually([&] {
      auto c = testsupport::HttpClient::Connect(port_);
      if (!c) return false;
      auto r = c->Do("GET", "/api/health");
      return r && r->status == 200;
    })) << base::fs::ReadFile(log).value_or("");
    // Read only after the health check has passed. A missing file leaves the token empty, and line
    // ends are cut because the token goes into a header line.
    token_ = base::fs::ReadFile(data + "/api-token").value_or("");
    while (!token_.empty() && (token_.back() == '\n' || token_.back() == '\r')) token_.pop_back();
  }
  // Calls the local API; returns {status, body}.
  std::pair<int, json> Api(const std::string& method, const std::string& path, const json& body = nullptr) {
    // Opens a new connection for each call, so nothing has to be reset when Restart changes the
    // port. Status 0 means no connection or no reply; a body that is not JSON comes back as a
    // discarded value instead of an exception.
    auto c = testsupport::HttpClient::Connect(port_);
    if (!c) return {0, json()};
    testsupport::HeaderList h = {{"Authorization", "Bearer " + token_}};
    // A null body means no body at all. A caller that wants to send an empty object has to pass
    // json::object(), as the creation of the session does.
    if (!body.is_null()) h.push_back({"Content-Type", "application/json"});
    auto r = c->Do(method, path, h, body.is_null() ? "" : body.dump(), 20s);
    if (!r) return {0, json()};
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  std::string log() const { return base::fs::ReadFile(data_ + ".log").value_or(""); }
  // The session's transfer state in the session list ("synced" once the
  // service has every answer), or "".
  std::string TransferState(const std::string& id) {
    auto [st, j] = Api("GET", "/api/sessions");
    if (st != 200) return "";
    for (const auto& s : j["sessions"]) {
      if (s.value("id", "") == id) return s.value("transferState", "");
    }
    return "";
  }
  // Null for any status but 200, so a session that has not arrived yet looks like one without
  // turns to AnswerText.
  json Session(const std::string& id) {
    auto [st, j] = Api("GET", "/api/sessions/" + id);
    return st == 200 ? j : json();
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string data_, token_;
};

// Joins the text blocks of one turn's answer. A null detail, a turn index past the end and a turn
// without an answer all give "", which lets the tests poll with it before the answer exists.
std::string AnswerText(const json& detail, size_t turn) {
  if (!detail.contains("turns") || detail["turns"].size() <= turn) return "";
  const json& t = detail["turns"][turn];
  if (!t.contains("answer") || !t["answer"].contains("blocks")) return "";
  std::string out;
  for (const auto& b : t["answer"]["blocks"]) {
    if (b.value("type", "") == "text") out += b.value("text", "");
  }
  return out;
}

TEST(AppsShareThroughTessivSync, SessionAnswerAndTakeOver) {
  testsupport::TempDir dir("tessiv-share");
  testsupport::FakeLLM llm;
  llm.Start();
  const std::string data = dir.Join("sync").string();
  ASSERT_TRUE(testsupport::SyncProcess::Init(TESSIV_SYNC_BINARY, data, kPassword));
  testsupport::SyncProcess sync;
  auto url = sync.Start(TESSIV_SYNC_BINARY, data);
  ASSERT_TRUE(url) << url.error().Text();

  AppProcess one, two;
  one.Start(dir.Join("one").string());
  two.Start(dir.Join("two").string());
  // Both processes get the fake model service before any question is asked, since each of them
  // answers a turn of its own below.
  for (AppProcess* app : {&one, &two}) {
    ASSERT_EQ(app->Api("PUT", "/api/settings", {{"baseUrl", llm.base_url()}, {"apiKey", "k"}}).first, 200);
  }
  // A wrong password must come back as a clear error code from the local API. The device count
  // checked below also shows that this attempt registered no device.
  auto bad = one.Api("POST", "/api/server/login", {{"url", *url}, {"password", "not it"}, {"name", "one"}});
  EXPECT_EQ(bad.first, 400);
  EXPECT_EQ(bad.second["error"]["code"], "InvalidPassword") << bad.second.dump();
  auto p1 = one.Api("POST", "/api/server/login", {{"url", *url}, {"password", kPassword}, {"name", "one"}});
  ASSERT_EQ(p1.first, 200) << p1.second.dump();
  auto p2 = two.Api("POST", "/api/server/login", {{"url", *url}, {"password", kPassword}, {"name", "two"}});
  ASSERT_EQ(p2.first, 200) << p2.second.dump();
  auto devices = one.Api("GET", "/api/server/devices");
  ASSERT_EQ(devices.first, 200) << devices.second.dump();
  EXPECT_EQ(devices.second["devices"].size(), 2u) << devices.second.dump();

  // One asks a question; the answer reaches two.
  auto created = one.Api("POST", "/api/sessions", json::object());
  ASSERT_EQ(created.first, 200) << created.second.dump();
  const std::string sid = created.second.value("id", "");
  ASSERT_FALSE(sid.empty()) << created.second.dump();
  auto sent = one.Api("POST", "/api/sessions/" + sid + "/turns", {{"text", "Hello from one"}});
  ASSERT_EQ(sent.first, 200) << sent.second.dump();
  // Filled by the assignment inside the polled condition, so it holds exactly the text that ended
  // the wait; two's copy is compared with it later.
  std::string text;
  ASSERT_TRUE(Eventually([&] { return !(text = AnswerText(one.Session(sid), 0)).empty(); })) << one.Session(sid).dump();
  // The answer is pushed after it is stored: wait until the service has it.
  ASSERT_TRUE(Eventually([&] { return one.TransferState(sid) == "synced"; })) << one.TransferState(sid);
  // Restarted only after the state is "synced": an earlier start could make its full pass before
  // the service has the answer.
  two.Restart();
  ASSERT_TRUE(Eventually([&] { return AnswerText(two.Session(sid), 0) == text; }))
      << "on two: " << two.Session(sid).dump() << "\none: " << one.Session(sid).dump() << "\nlog one: " << one.log()
      << "\nlog two: " << two.log() << "\nservice log: " << sync.log();
  json onTwo = two.Session(sid);
  EXPECT_EQ(onTwo["turns"][0]["q"]["text"], "Hello from one");
  // The default is the opposite of the expected value, so a missing field fails the check. The
  // check after the claim uses true as its default for the same reason.
  EXPECT_EQ(onTwo.value("readOnly", false), true) << onTwo.dump();

  // Two takes the session over and continues it; one sees it read-only with
  // two's turn and answer.
  auto claim = two.Api("POST", "/api/sessions/" + sid + "/claim", {{"force", true}});
  ASSERT_EQ(claim.first, 200) << claim.second.dump();
  EXPECT_EQ(two.Session(sid).value("readOnly", true), false);
  auto sent2 = two.Api("POST", "/api/sessions/" + sid + "/turns", {{"text", "And from two"}});
  ASSERT_EQ(sent2.first, 200) << sent2.second.dump();
  // The answer must exist on two and also have reached the service before one restarts, for the
  // same reason as with two's restart above.
  ASSERT_TRUE(Eventually([&] { return !AnswerText(two.Session(sid), 1).empty() && two.TransferState(sid) == "synced"; }))
      << two.Session(sid).dump() << " " << two.TransferState(sid);
  one.Restart();
  EXPECT_TRUE(Eventually([&] { return one.Session(sid).value("readOnly", false); })) << one.Session(sid).dump();
  EXPECT_TRUE(Eventually([&] { return !AnswerText(one.Session(sid), 1).empty(); }))
      << "on one: " << one.Session(sid).dump() << "\nservice log: " << sync.log();
  // Index 1 is the second turn: two's question was added after one's turn in the same session
  // rather than starting a new one.
  EXPECT_EQ(one.Session(sid)["turns"][1]["q"]["text"], "And from two");
}

}  // namespace
}  // namespace syncsvr
