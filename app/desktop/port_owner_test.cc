// The investigation of a busy port, done for real: a second copy of the
// program, a listener of this test process, and HTTP answers of our own on
// the health path.
#include "desktop/port_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/httpx/server.h"
#include "desktop/command.h"
#include "testsupport/http_client.h"
#include "testsupport/temp_dir.h"

extern char** environ;

namespace desktop {
namespace {

using namespace std::chrono_literals;

const PortTools kNoLsof{.lsof = "/nonexistent/lsof"};
const PortTools kLsofOnly{.proc = false};
const PortTools kProbeOnly{.lsof = "/nonexistent/lsof", .ps = "/nonexistent/ps", .proc = false};

// A listening socket on 127.0.0.1 that accepts nothing: connections wait in
// the backlog and no byte is ever answered.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::string selfExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// True when the program is on PATH.
bool installed(const std::string& name) {
  auto r = RunCommand({"sh", "-c", "command -v \"$0\"", name});
  return r && r->status == 0;
}

TEST(PortOwnerTest, ForeignListenerOfThisProcess) {
  SilentListener l;
  // The /proc tables alone, and everything together, find this very process.
  EXPECT_EQ(findListener(l.port(), kNoLsof), getpid());
  EXPECT_EQ(findListener(l.port()), getpid());
  Occupant o = whoIsOnPort(l.port());
  EXPECT_EQ(o.PID, getpid());
  EXPECT_EQ(o.Path, selfExe());
  EXPECT_EQ(o.Name, "desktop_test");
  EXPECT_FALSE(o.IsTessiv);  // the probe got no answer, the name says nothing
}

TEST(PortOwnerTest, LsofFindsTheListener) {
  if (!installed("lsof")) GTEST_SKIP() << "lsof is not installed";
  SilentListener l;
  EXPECT_EQ(findListener(l.port(), kLsofOnly), getpid());
}

TEST(PortOwnerTest, NothingOnThePort) {
  int port = testsupport::FreePort();
  Occupant o = whoIsOnPort(port);
  EXPECT_EQ(o.PID, 0);
  EXPECT_EQ(o.Name, "");
  EXPECT_EQ(o.Path, "");
  EXPECT_FALSE(o.IsTessiv);
  EXPECT_FALSE(probeHealth(port).has_value());
}

TEST(PortOwnerTest, ProcessPathAndName) {
  EXPECT_EQ(processPath(getpid()), selfExe());
  EXPECT_EQ(processPath(0), "");
  EXPECT_EQ(processPath(getpid(), kProbeOnly), "");
  // Without /proc: ps reports the command name.
  if (installed("ps")) {
    EXPECT_EQ(processPath(getpid(), kLsofOnly), "desktop_test");
  }
  EXPECT_EQ(platformProcessName(getpid()), "desktop_test");
  EXPECT_EQ(processName(getpid(), "/opt/some where/server.bin"), "server.bin");
  EXPECT_EQ(processName(getpid(), ""), "desktop_test");
  EXPECT_EQ(processName(0, ""), "");
}

TEST(PortOwnerTest, LooksLikeTessiv) {
  struct Case {
    std::string name, path;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"tessiv", "/usr/local/bin/tessiv", true},
           {"", "/Applications/TESSIV.app/Contents/MacOS/run", true},
           {"MyTessivHelper", "", true},
           {"nginx", "/usr/sbin/nginx", false},
           {"", "", false},
           {"tess", "/opt/iv/tess", false},
       }) {
    EXPECT_EQ(looksLikeTessiv(1, c.name, c.path), c.want) << c.name << " " << c.path;
  }
}

// Answers GET /api/health with a fixed status and body.
class HealthServer {
 public:
  HealthServer(int status, std::string body)
      : server_([status, body](httpx::Request& r, httpx::ResponseWriter& w) {
          w.header().Set("Content-Type", "application/json");
          w.WriteHeader(r.path == "/api/health" ? status : 404);
          w.Write(body);
        }) {
    port_ = server_.Listen("127.0.0.1", 0).value_or(0);
    server_.Start();
  }
  ~HealthServer() { server_.Shutdown(0ms); }
  int port() const { return port_; }

 private:
  httpx::Server server_;
  int port_ = 0;
};

TEST(PortOwnerTest, HealthProbeAnswers) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    bool ok;
    std::string app;
    long long pid;
  };
  const std::string big = R"({"app":"tessiv","pid":7,"pad":")" + std::string(5000, 'x') + "\"}";
  for (const Case& c : std::vector<Case>{
           {"ours", 200, R"({"ok":true,"app":"tessiv","pid":4321})", true, "tessiv", 4321},
           {"another app", 200, R"({"app":"other","pid":12})", true, "other", 12},
           {"no members", 200, "{}", true, "", 0},
           {"not found", 404, R"({"app":"tessiv","pid":1})", false, "", 0},
           {"not JSON", 200, "<html>hello</html>", false, "", 0},
           {"pid as text", 200, R"({"app":"tessiv","pid":"12"})", false, "", 0},
           {"app as number", 200, R"({"app":5,"pid":12})", false, "", 0},
           {"array", 200, "[1,2]", false, "", 0},
           {"over 4096 bytes", 200, big, false, "", 0},
       }) {
    HealthServer s(c.status, c.body);
    auto h = probeHealth(s.port());
    ASSERT_EQ(h.has_value(), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(h->App, c.app) << c.what;
      EXPECT_EQ(h->PID, c.pid) << c.what;
    }
  }
}

TEST(PortOwnerTest, ForeignHTTPAnswerIsNotAnotherCopy) {
  // A program of another name that answers the probe: its pid fills in the
  // id when the listener lookup found none, and "app" decides.
  HealthServer s(200, R"({"app":"other","pid":)" + std::to_string(getpid()) + "}");
  Occupant o = whoIsOnPort(s.port(), kProbeOnly);
  EXPECT_EQ(o.PID, getpid());
  EXPECT_FALSE(o.IsTessiv);
  // With the tools it is found as itself.
  o = whoIsOnPort(s.port());
  EXPECT_EQ(o.PID, getpid());
  EXPECT_EQ(o.Name, "desktop_test");
  EXPECT_FALSE(o.IsTessiv);
}

// A real second copy of the program, headless on a port of its own.
class RunningCopy {
 public:
  explicit RunningCopy(const testsupport::TempDir& tmp) : port_(testsupport::FreePort()) {
    std::vector<std::string> args = {TESSIV_BINARY,
                                     "-serve",
                                     "-no-open",
                                     "-port",
                                     std::to_string(port_),
                                     "-data",
                                     tmp.Join("data").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~RunningCopy() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool WaitHealthy() {
    for (int i = 0; i < 500; i++) {
      if (probeHealth(port_)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  int port_;
  pid_t pid_ = -1;
};

TEST(PortOwnerTest, SecondCopyOfTheProgram) {
  testsupport::TempDir tmp;
  RunningCopy copy(tmp);
  ASSERT_TRUE(copy.WaitHealthy());
  const std::string binary = std::filesystem::canonical(TESSIV_BINARY).string();

  Occupant o = whoIsOnPort(copy.port());
  EXPECT_TRUE(o.IsTessiv);
  EXPECT_EQ(o.PID, copy.pid());
  EXPECT_EQ(o.Path, binary);
  EXPECT_EQ(o.Name, "tessiv");

  // With no listener lookup at all the health answer alone is enough, and its
  // pid names the process.
  o = whoIsOnPort(copy.port(), kProbeOnly);
  EXPECT_TRUE(o.IsTessiv);
  EXPECT_EQ(o.PID, copy.pid());
  EXPECT_EQ(o.Path, "");

  // Without lsof the /proc tables find it as well.
  o = whoIsOnPort(copy.port(), kNoLsof);
  EXPECT_TRUE(o.IsTessiv);
  EXPECT_EQ(o.PID, copy.pid());
  EXPECT_EQ(o.Path, binary);
}

}  // namespace
}  // namespace desktop
