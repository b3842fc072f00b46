/*
 * Runs programs as child processes and drives them over HTTP. A child holds one process id, which
 * is reset to -1 once the process has been reaped, so later calls do nothing. A service is found
 * through the address it prints first, while a device is given a port and polled until it reports
 * healthy. Only then is its API token read, so a device must have started before settings, pairing
 * or other requests can work.
 */
#include "testsupport/devices.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "core/base/fs.h"
#include "testsupport/http_client.h"

extern char** environ;

namespace testsupport {

using namespace std::chrono_literals;
using json = nlohmann::json;

bool Child::Spawn(const std::vector<std::string>& argv, const std::string& errPath,
                  std::string* firstLine) {
  // A Child tracks a single process, so an earlier one is ended before its id is overwritten.
  Kill();
  int fds[2] = {-1, -1};
  if (firstLine != nullptr && pipe(fds) != 0) return false;
  // posix_spawn takes writable char pointers ending in a null. They point into this copy, which
  // must live until the call returns.
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (firstLine != nullptr) {
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  // Appending keeps the error output of earlier runs when a program is restarted with the same
  // path.
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) pid_ = -1;
  if (firstLine == nullptr) return rc == 0;
  ::close(fds[1]);
  firstLine->clear();
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  char c = 0;
  // Reads byte by byte until a newline, end of file, 500 characters or 15 seconds. The 100 ms
  // polls keep a silent child from blocking past the deadline. The result reports only the spawn,
  // so the line may be empty or cut short.
  while (rc == 0 && firstLine->size() < 500 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    *firstLine += c;
  }
  ::close(fds[0]);  // later output goes nowhere (the child ignores SIGPIPE or never writes again)
  return rc == 0;
}

bool Child::Running() {
  if (pid_ <= 0) return false;
  // This also reaps a child that has exited; clearing the id keeps a later Kill from signalling an
  // unrelated process that was given the same number.
  if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Child::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void Child::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // 500 waits of 10 ms give the child about five seconds to exit before it is killed.
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  Kill();
}

std::string StartService(Child& c, const std::vector<std::string>& argv, const std::string& errPath) {
  std::string line;
  if (!c.Spawn(argv, errPath, &line) || !line.starts_with("http://")) return "";
  return line;
}

Device::Device(std::string name, std::string program, std::string dataDir)
    : name_(std::move(name)), program_(std::move(program)), dataDir_(std::move(dataDir)) {}

bool Device::Start() {
  // Chosen anew on each start, so a port remembered from before a restart may be wrong.
  port_ = FreePort();
  if (!proc_.Spawn({program_, "-serve", "-no-open", "-port", std::to_string(port_), "-data", dataDir_},
                   logPath())) {
    return false;
  }
  // The pauses alone add up to 30 seconds, and slow health requests extend that. A child that
  // exits ends the wait at once.
  for (int i = 0; i < 1500; ++i) {
    if (!proc_.Running()) return false;
    if (auto c = HttpClient::Connect(port_)) {
      if (auto r = c->Do("GET", "/api/health", {}, {}, 2s); r && r->status == 200) {
        // A trailing line break would otherwise end up inside the Authorization header. A missing
        // or empty file makes Start fail.
        token_ = base::fs::ReadFile(dataDir_ + "/api-token").value_or("");
        while (!token_.empty() && (token_.back() == '\n' || token_.back() == '\r')) token_.pop_back();
        return !token_.empty();
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

Device::Reply Device::Api(const std::string& method, const std::string& path,
                          const std::optional<json>& body, std::chrono::milliseconds timeout) {
  Reply out;
  auto c = HttpClient::Connect(port_);
  if (!c) {
    out.text = c.error().Text();
    return out;
  }
  HeaderList h{{"Authorization", "Bearer " + token_}};
  std::string payload;
  if (body) {
    h.emplace_back("Content-Type", "application/json");
    payload = body->dump();
  }
  auto r = c->Do(method, path, h, payload, timeout);
  if (!r) {
    out.text = r.error().Text();
    return out;
  }
  out.status = r->status;
  out.text = r->body;
  out.body = json::parse(r->body, nullptr, /*allow_exceptions=*/false);
  // Callers see a null body for a reply that isn't JSON, with the raw reply still in text.
  if (out.body.is_discarded()) out.body = nullptr;
  return out;
}

bool Device::UseLLM(const std::string& baseURL, const std::string& key, std::string* why) {
  auto r = Api("PUT", "/api/settings", json{{"baseUrl", baseURL}, {"apiKey", key}});
  if (r.status != 200 && why) *why = r.text;
  return r.status == 200;
}

bool Device::Pair(const std::string& syncURL, const std::string& password, std::string* why) {
  auto r = Api("POST", "/api/server/login", json{{"url", syncURL}, {"password", password}, {"name", name_}});
  if (r.status != 200 && why) *why = r.text;
  return r.status == 200;
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the clock, so the condition is tried at least once even with a zero timeout.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace testsupport
