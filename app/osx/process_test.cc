// The real binary, started as a process: flags, exit statuses, signals, a
// busy port, and a generation cut off by a killed process.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/fs.h"
#include "core/chatsvr/store/store.h"
#include "testsupport/fake_llm.h"
#include "testsupport/http_client.h"
#include "testsupport/temp_dir.h"

// POSIX leaves this declaration to the program. Start passes it on, so the child sees the test's
// own environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Owns one child process. pid is positive while the child still has to be reaped and -1 once Wait
// has its status. The destructor ends a child that is left over, so a failed ASSERT does not leave
// one running on the port.
struct Proc {
  pid_t pid = -1;
  std::string err_path;
  // Reads the file anew on each call, so it also shows what a running child has printed so far.
  std::string Stderr() const { return base::fs::ReadFile(err_path).value_or(""); }
  // Waits for the exit status; -1 on time-out.
  int Wait(std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      // WNOHANG makes this a poll: waitpid gives 0 while the child runs, and the loop can keep its
      // own time limit.
      if (waitpid(pid, &st, WNOHANG) == pid) {
        // The system may reuse the number after the reaping, so the destructor must not signal it.
        pid = -1;
        // A death by signal is told apart as the shell does it: SIGKILL is 9, so it gives 137.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(10ms);
    }
    // pid stays set after a time-out, so the destructor still kills and reaps the child.
    return -1;
  }
  ~Proc() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Starts the binary with its standard error going to a file of its own in tmp. It does not wait:
// the caller uses WaitHealthy for a server or Wait for a run that ends by itself.
Proc Start(const testsupport::TempDir& tmp, std::vector<std::string> args) {
  // Numbers the files, so two children in one temp directory do not overwrite each other's output.
  static int n = 0;
  Proc p;
  p.err_path = tmp.Join("stderr-" + std::to_string(n++)).string();
  args.insert(args.begin(), TESSIV_BINARY);
  std::vector<char*> argv;
  // argv points into the strings of args, which must not change or move from here until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, p.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_EQ(posix_spawn(&p.pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  return p;
}

// Polls the health route until it answers 200. With connections refused at once, 500 rounds of 20
// ms give up after about ten seconds.
bool WaitHealthy(int port) {
  for (int i = 0; i < 500; i++) {
    if (auto c = testsupport::HttpClient::Connect(port)) {
      if (auto r = c->Do("GET", "/api/health", {}, {}, 1s); r && r->status == 200) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(ProcessTest, BadFlagsExitWithUsage) {
  testsupport::TempDir tmp;
  for (std::vector<std::string> args : {std::vector<std::string>{"-nope"}, {"-port", "x"}}) {
    Proc p = Start(tmp, args);
    // 2 is the parser's code for a bad command line; a failure while running gives 1.
    EXPECT_EQ(p.Wait(), 2);
    EXPECT_NE(p.Stderr().find("Usage of tessiv:"), std::string::npos) << p.Stderr();
  }
}

TEST(ProcessTest, RestoreGoesOnlyIntoAnEmptyDataDirectory) {
  testsupport::TempDir tmp;
  // A backup folder as the app writes it: a database and its attachments.
  const std::string backup = tmp.Join("tessiv-20260101-120000").string();
  {
    // Opening the store makes the database; device_id is the mark looked for after the restore.
    auto st = store::OpenStore(backup);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    ASSERT_TRUE((*st)->SetKV("device_id", "dev-of-the-backup"));
    (void)(*st)->Close();
    // SQLite's side files go, so the backup is left with the database file itself. Removing a file
    // that is not there is no error.
    std::filesystem::remove(backup + "/chatsvr.db-wal");
    std::filesystem::remove(backup + "/chatsvr.db-shm");
  }
  const std::string busy = tmp.Join("busy").string();
  ASSERT_TRUE(base::fs::MkdirAll(busy, 0700));
  // The text is no database, only a mark to show that the refused restore left the file as it was.
  ASSERT_TRUE(base::fs::WriteFile(busy + "/chatsvr.db", "newer", 0600));
  Proc refused = Start(tmp, {"-restore", backup, "-data", busy});
  EXPECT_EQ(refused.Wait(), 1);
  EXPECT_NE(refused.Stderr().find("is not empty: export or move the current data first"), std::string::npos)
      << refused.Stderr();
  EXPECT_EQ(base::fs::ReadFile(busy + "/chatsvr.db").value_or(""), "newer");

  // The test does not create this directory: a restore has to work when the target does not exist
  // yet.
  const std::string fresh = tmp.Join("fresh").string();
  Proc ok = Start(tmp, {"-restore", backup, "-data", fresh});
  EXPECT_EQ(ok.Wait(), 0) << ok.Stderr();
  // Opened with the real store code, so the restored file must be a working database and not just
  // be present.
  auto st = store::OpenStore(fresh);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ((*st)->KV("device_id").value_or(""), "dev-of-the-backup");
  (void)(*st)->Close();
}

TEST(ProcessTest, ServesUntilSignalledAndRefusesABusyPort) {
  testsupport::TempDir tmp;
  const int port = testsupport::FreePort();
  const std::string data = tmp.Join("data").string();
  Proc first = Start(tmp, {"-serve", "-no-open", "-data", data, "-port", std::to_string(port)});
  ASSERT_TRUE(WaitHealthy(port)) << first.Stderr();
  EXPECT_NE(first.Stderr().find("tessiv listening on http://127.0.0.1:" + std::to_string(port)),
            std::string::npos);
  // Read after the health check: the data directory is new, so the file exists only once the
  // server has written it.
  const std::string token = base::fs::ReadFile(data + "/api-token").value_or("");
  EXPECT_EQ(first.Stderr().find(token), std::string::npos);  // the token is never logged

  // It has a data directory of its own, so the port is the one thing the two processes share.
  Proc second = Start(tmp, {"-serve", "-no-open", "-data", tmp.Join("other").string(), "-port",
                            std::to_string(port)});
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.Stderr().find("address already in use"), std::string::npos) << second.Stderr();

  kill(first.pid, SIGTERM);
  // 0 means that the signal led to an orderly return from main; a process killed by SIGTERM would
  // give 128 + 15 = 143.
  EXPECT_EQ(first.Wait(5s), 0);
}

TEST(ProcessTest, SecondCopyOnTheSameDataLeavesTheFirstCopysRunningTurnAlone) {
  testsupport::TempDir tmp;
  testsupport::FakeLLM llm;
  const std::string base = llm.Start();
  // The reply sends one block of text and then hangs, so the turn stays open for as long as the
  // test needs.
  llm.SetDefaultMessages(testsupport::FakeReply::Stream(
      testsupport::SSEScript().MessageStart().TextBlock(0, {"still streaming"}),
      testsupport::FakeReply::End::kHang));
  const int port = testsupport::FreePort();
  const std::string data = tmp.Join("data").string();
  std::vector<std::string> args = {"-serve", "-no-open", "-data", data, "-port",
                                   std::to_string(port)};
  {
    // The key and the fake's address are stored before the process starts, so its model requests
    // go to the fake.
    auto st = store::OpenStore(data);
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE((*st)->SetKV("api_key", "test-key"));
    ASSERT_TRUE((*st)->SetKV("base_url", base));
    (void)(*st)->Close();
  }
  Proc first = Start(tmp, args);
  ASSERT_TRUE(WaitHealthy(port)) << first.Stderr();
  const std::string token = base::fs::ReadFile(data + "/api-token").value_or("");
  testsupport::HeaderList auth = {{"Authorization", "Bearer " + token}};
  auto c = testsupport::HttpClient::Connect(port);
  ASSERT_TRUE(c);
  std::string sid = json::parse(c->Do("POST", "/api/sessions", auth, "{}")->body)["id"];
  auto sent = c->Do("POST", "/api/sessions/" + sid + "/turns", auth, R"({"text":"hi"})");
  ASSERT_TRUE(sent && sent->status == 200);
  std::string tid = json::parse(sent->body)["id"];
  // Once the request has reached the fake, the generation is under way and not merely accepted.
  ASSERT_TRUE(llm.WaitForRequests("POST", "/anthropic/v1/messages", 1));

  // Same data and same port. The start must fail on the port before it repairs open turns, or it
  // would abort a turn that the first copy is still running.
  Proc second = Start(tmp, args);
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.Stderr().find("address already in use"), std::string::npos) << second.Stderr();
  {
    auto st = store::OpenStore(data);
    ASSERT_TRUE(st.has_value());
    // A repair by the second copy would show here as a stored answer, as it does in the next test.
    EXPECT_FALSE((*st)->Turn(tid)->Answer.has_value());  // still the first copy's to answer
    (void)(*st)->Close();
  }
  auto d = c->Do("GET", "/api/sessions/" + sid, auth);
  ASSERT_TRUE(d && d->status == 200);
  // The first copy must also still count the turn as running, not only the database.
  EXPECT_EQ(json::parse(d->body)["hasOpenTurn"], true);
  kill(first.pid, SIGTERM);
  // The hanging reply must not hold up the shutdown: the exit has to come within Wait's ten
  // seconds.
  EXPECT_EQ(first.Wait(), 0);
}

TEST(ProcessTest, KilledDuringGenerationIsRepairedAtNextStart) {
  testsupport::TempDir tmp;
  testsupport::FakeLLM llm;
  const std::string base = llm.Start();
  llm.SetDefaultMessages(testsupport::FakeReply::Stream(
      testsupport::SSEScript().MessageStart().TextBlock(0, {"never finished"}),
      testsupport::FakeReply::End::kHang));
  const int port = testsupport::FreePort();
  const std::string data = tmp.Join("data").string();
  std::vector<std::string> args = {"-serve", "-no-open", "-data", data, "-port",
                                   std::to_string(port)};
  {
    auto st = store::OpenStore(data);
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE((*st)->SetKV("api_key", "test-key"));
    ASSERT_TRUE((*st)->SetKV("base_url", base));
    (void)(*st)->Close();
  }
  // Kept outside the block, since the ids are needed again after the first process is gone.
  std::string sid, tid;
  {
    Proc p = Start(tmp, args);
    ASSERT_TRUE(WaitHealthy(port)) << p.Stderr();
    const std::string token = base::fs::ReadFile(data + "/api-token").value_or("");
    testsupport::HeaderList auth = {{"Authorization", "Bearer " + token}};
    auto c = testsupport::HttpClient::Connect(port);
    ASSERT_TRUE(c);
    sid = json::parse(c->Do("POST", "/api/sessions", auth, "{}")->body)["id"];
    auto sent = c->Do("POST", "/api/sessions/" + sid + "/turns", auth, R"({"text":"hi"})");
    ASSERT_TRUE(sent && sent->status == 200);
    tid = json::parse(sent->body)["id"];
    ASSERT_TRUE(llm.WaitForRequests("POST", "/anthropic/v1/messages", 1));
    // SIGKILL cannot be caught, so no shutdown code gets to close the turn.
    kill(p.pid, SIGKILL);
    EXPECT_EQ(p.Wait(), 128 + SIGKILL);
  }
  {
    auto st = store::OpenStore(data);
    ASSERT_TRUE(st.has_value());
    // This shows that the aborted answer seen later comes from the next start and not from the
    // killed process.
    EXPECT_FALSE((*st)->Turn(tid)->Answer.has_value());  // cut off: nothing stored
    (void)(*st)->Close();
  }
  // Same data directory, so this start finds the turn without an answer.
  Proc p = Start(tmp, args);
  ASSERT_TRUE(WaitHealthy(port));
  const std::string token = base::fs::ReadFile(data + "/api-token").value_or("");
  auto c = testsupport::HttpClient::Connect(port);
  auto d = c->Do("GET", "/api/sessions/" + sid, {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(d && d->status == 200);
  auto detail = json::parse(d->body);
  // The repair closes the turn with an empty answer: the text streamed before the kill is not
  // kept.
  EXPECT_EQ(detail["turns"][0]["answer"]["status"], "aborted");
  EXPECT_EQ(detail["turns"][0]["answer"]["blocks"], json::array());
  EXPECT_EQ(detail["hasOpenTurn"], false);
  kill(p.pid, SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// A kill after an upload's bytes are on disk and before its record is
// written leaves a file that nothing names; once it is older than an upload
// can be, the next start removes it.
TEST(ProcessTest, FileOfAnUploadCutOffByAKillIsRemovedAtALaterStart) {
  testsupport::TempDir tmp;
  const int port = testsupport::FreePort();
  const std::string data = tmp.Join("data").string();
  std::vector<std::string> args = {"-serve", "-no-open", "-data", data, "-port",
                                   std::to_string(port)};
  const std::string dir = data + "/attachments";
  // The size is how the loop below knows the file is complete.
  const std::string bytes(100000, 'x');
  {
    Proc p = Start(tmp, args);
    ASSERT_TRUE(WaitHealthy(port)) << p.Stderr();
    const std::string token = base::fs::ReadFile(data + "/api-token").value_or("");
    auto c = testsupport::HttpClient::Connect(port);
    ASSERT_TRUE(c);
    // The file part complete, the form never finished: the record waits for
    // the end of the form.
    const std::string part = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
                             "Content-Type: text/plain\r\n\r\n" + bytes + "\r\n";
    // The length promises 100 bytes after the file part, but the send below adds only 49, so the
    // server goes on waiting for the last 51.
    const std::string head = "POST /api/attachments HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Authorization: Bearer " + token + "\r\n"
                             "Content-Type: multipart/form-data; boundary=B\r\n"
                             "Content-Length: " + std::to_string(part.size() + 100) + "\r\n\r\n";
    // The next boundary line marks the end of the file part, while the new part "x" is left open.
    ASSERT_TRUE(c->SendRaw(head + part + "--B\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n"));
    bool written = false;
    for (int i = 0; i < 500 && !written; i++) {
      std::error_code ec;
      // The directory may not exist yet; with ec the loop then runs zero times instead of
      // throwing.
      for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        // A file still being written is shorter, so only the full 100000 bytes count.
        written = written || std::filesystem::file_size(e.path(), ec) == bytes.size();
      }
      if (!written) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(written);
    kill(p.pid, SIGKILL);
    EXPECT_EQ(p.Wait(), 128 + SIGKILL);
  }
  std::vector<std::filesystem::path> left;
  for (const auto& e : std::filesystem::directory_iterator(dir)) left.push_back(e.path());
  // Exactly one file, so left[0] is the upload and the count of 1 in the log line below fits.
  ASSERT_EQ(left.size(), 1u);
  // Minutes later, as far as the file's age goes.
  std::filesystem::last_write_time(left[0], std::filesystem::file_time_type::clock::now() -
                                                std::chrono::minutes(30));
  {
    Proc p = Start(tmp, args);
    ASSERT_TRUE(WaitHealthy(port)) << p.Stderr();
    kill(p.pid, SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
    // Checked after the exit, when the log can no longer grow.
    EXPECT_NE(p.Stderr().find("removed 1 attachment file(s) without a record"), std::string::npos)
        << p.Stderr();
  }
  EXPECT_FALSE(std::filesystem::exists(left[0]));
}

}  // namespace
