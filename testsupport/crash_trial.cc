// crash_trial: runs the real program against the fake LLM service, kills it
// with SIGKILL at a random moment of busy work, starts it again and checks
// that nothing acknowledged was lost (see crash_trial.h).
//
//   crash_trial -tessiv PATH -fake PATH [-fake-sync PATH] [-trials N] [-seed S]
//               [-workers N] [-kill-ms MIN:MAX] [-no-age-files] [-no-renames] [-tamper] [-v]
//
// With -fake-sync the program is paired with that fake sync service (a
// process that outlives every kill), so sends, answers and imports are also
// pushed, and each restart is followed by the check of the service.
// The test command runs a short series; `-trials 300` runs a long one. The
// last lines give the counts: trials, acknowledged items checked, losses,
// other faults. The exit status is 1 when anything was lost or faulty.
// -tamper damages the database once behind the program's back and succeeds
// only when the checks report exactly that damage.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "core/base/fs.h"
#include "testsupport/crash_trial.h"
#include "testsupport/http_client.h"
#include "testsupport/temp_dir.h"

extern char** environ;

namespace testsupport::crash {
namespace {

using namespace std::chrono_literals;

// Children alive right now, killed when the series itself is interrupted.
std::atomic<pid_t> g_children[3] = {-1, -1, -1};

void OnInterrupt(int sig) {
  for (auto& c : g_children) {
    if (pid_t p = c.load(); p > 0) ::kill(p, SIGKILL);
  }
  ::_exit(128 + sig);
}

// A child process; killed (SIGKILL) when the object goes away.
struct Child {
  explicit Child(int slot) : slot(slot) {}
  int slot;
  pid_t pid = -1;
  // Starts argv with standard output into out_fd (-1: /dev/null) and
  // standard error appended to err_path.
  bool Spawn(std::vector<std::string> argv, int out_fd, const std::string& err_path) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid = -1;
    g_children[slot] = pid;
    return rc == 0;
  }
  bool Running() {
    if (pid <= 0) return false;
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return false;
    }
    return true;
  }
  void Kill(int sig) {
    if (pid <= 0) return;
    ::kill(pid, sig);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  // SIGTERM, then SIGKILL when it has not ended after the grace time.
  void Stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    Kill(SIGKILL);
  }
  ~Child() { Kill(SIGKILL); }
};

struct Series {
  Options opt;
  TempDir tmp{"tessiv-crash"};
  Target target;
  Child fake{0}, app{1}, sync{2};
  std::string fake_url;
  std::string app_log;
  Ledger ledger;
  Tally tally;
  std::vector<std::string> tampered;  // ids damaged by -tamper
  std::mutex tally_mu;

  // Starts a fake service process; its first line is its base URL.
  bool StartService(Child& child, const std::string& program, const std::string& log, std::string* url) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    bool ok = child.Spawn({program}, fds[1], tmp.Join(log).string());
    ::close(fds[1]);
    if (ok) {
      std::string line;
      char c;
      while (line.size() < 200 && ::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
      *url = line;
    }
    ::close(fds[0]);
    return ok && url->starts_with("http://");
  }

  // Starts the program on a fresh free port and waits until it answers.
  bool StartApp() {
    target.port = FreePort();
    if (!app.Spawn({opt.tessiv, "-serve", "-no-open", "-port", std::to_string(target.port), "-data",
                    target.data_dir},
                   -1, app_log)) {
      return false;
    }
    for (int i = 0; i < 1500; ++i) {
      if (!app.Running()) return false;
      if (auto c = HttpClient::Connect(target.port)) {
        if (auto r = c->Do("GET", "/api/health", {}, {}, 2s); r && r->status == 200) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string LogTail() {
    std::string log = base::fs::ReadFile(app_log).value_or("");
    return log.size() > 2000 ? log.substr(log.size() - 2000) : log;
  }

  bool Configure() {
    target.token = base::fs::ReadFile(target.data_dir + "/api-token").value_or("");
    auto c = HttpClient::Connect(target.port);
    if (!c) return false;
    const std::string body = "{\"baseUrl\":\"" + fake_url + "\",\"apiKey\":\"test-key\"}";
    auto r = c->Do("PUT", "/api/settings",
                   {{"Authorization", "Bearer " + target.token}, {"Content-Type", "application/json"}},
                   body, 10s);
    if (!r || r->status != 200) return false;
    // The model in force before any save of the workload (the default).
    auto g = HttpClient::Connect(target.port);
    if (!g) return false;
    r = g->Do("GET", "/api/settings", {{"Authorization", "Bearer " + target.token}}, {}, 10s);
    if (!r || r->status != 200) return false;
    auto settings = nlohmann::json::parse(r->body, nullptr, false);
    if (!settings.is_object()) return false;
    ledger.model = settings.value("model", "");
    if (target.sync_url.empty()) return true;
    auto p = HttpClient::Connect(target.port);
    if (!p) return false;
    const std::string pair = "{\"url\":\"" + target.sync_url + "\",\"password\":\"secret\"}";
    r = p->Do("POST", "/api/server/login",
              {{"Authorization", "Bearer " + target.token}, {"Content-Type", "application/json"}}, pair, 30s);
    return r && r->status == 200;
  }

  int Run() {
    target.data_dir = tmp.Join("data").string();
    app_log = tmp.Join("tessiv.log").string();
    if (!StartService(fake, opt.fake_llm, "fake.log", &fake_url)) {
      std::fprintf(stderr, "crash_trial: the fake LLM service did not start (%s)\n", opt.fake_llm.c_str());
      return 2;
    }
    if (!opt.fake_sync.empty() && !StartService(sync, opt.fake_sync, "sync.log", &target.sync_url)) {
      std::fprintf(stderr, "crash_trial: the fake sync service did not start (%s)\n", opt.fake_sync.c_str());
      return 2;
    }
    if (!StartApp() || !Configure()) {
      std::fprintf(stderr, "crash_trial: the program did not start\n%s\n", LogTail().c_str());
      return 2;
    }
    std::mt19937_64 rng(opt.seed);
    for (int trial = 1; trial <= opt.trials; ++trial) {
      const int kill_ms = opt.min_kill_ms + static_cast<int>(rng() % (opt.max_kill_ms - opt.min_kill_ms + 1));
      const size_t problems_before = tally.problems.size();
      {
        Workload work(target, ledger, tally, tally_mu, opt.seed, trial);
        work.Start(opt.workers);
        std::this_thread::sleep_for(std::chrono::milliseconds(kill_ms));
        app.Kill(SIGKILL);
        work.Stop();
      }
      CheckBeforeRestart(opt, target, tally);
      // Damage after the last kill, so no later work (a delete, a rename) can
      // legitimately replace what was damaged before the checks see it.
      if (opt.tamper && trial == opt.trials) tampered = Tamper(target, ledger);
      const bool up = StartApp();
      ++tally.trials;
      if (!up) {
        tally.Fault("trial " + std::to_string(trial) + ": the program does not serve again\n" + LogTail());
        break;
      }
      CheckAfterRestart(opt, target, ledger, tally);
      if (!target.sync_url.empty()) CheckService(target, ledger, tally);
      if (opt.verbose || tally.problems.size() > problems_before) {
        std::printf("trial %d: killed after %d ms; %ld checked so far, %zu new problems\n", trial, kill_ms,
                    tally.checked, tally.problems.size() - problems_before);
        for (size_t i = problems_before; i < tally.problems.size() && i < problems_before + 20; ++i) {
          std::printf("  %s\n", tally.problems[i].c_str());
        }
        std::fflush(stdout);
      }
    }
    app.Stop();
    fake.Stop();
    sync.Stop();

    std::string ops;
    for (const auto& [k, v] : tally.ops) ops += " " + k + " " + std::to_string(v) + ",";
    if (!ops.empty()) ops.pop_back();
    std::printf("acknowledged operations:%s\n", ops.c_str());
    std::printf("crash trials%s: %d trials (seed %llu), %ld acknowledged items checked, %ld losses, %ld other faults\n",
                target.sync_url.empty() ? "" : " (paired)", tally.trials, static_cast<unsigned long long>(opt.seed), tally.checked, tally.losses,
                tally.faults);
    if (opt.tamper) {
      // Both damaged items must be reported as losses, and nothing else.
      int found = 0;
      for (const std::string& id : tampered) {
        for (const std::string& p : tally.problems) {
          if (p.starts_with("LOSS") && p.find(id) != std::string::npos) {
            ++found;
            break;
          }
        }
      }
      const bool ok = tampered.size() == 2 && found == 2 && tally.losses == 2;
      std::printf("tamper check: %s (%d of %zu damaged items reported)\n", ok ? "detected" : "MISSED", found,
                  tampered.size());
      return ok ? 0 : 1;
    }
    return tally.losses == 0 && tally.faults == 0 && tally.trials == opt.trials ? 0 : 1;
  }
};

int Usage() {
  std::fprintf(stderr,
               "usage: crash_trial -tessiv PATH -fake PATH [-fake-sync PATH] [-trials N] [-seed S]\n"
               "                   [-workers N] [-kill-ms MIN:MAX] [-no-age-files] [-no-renames]\n"
               "                   [-tamper] [-v]\n");
  return 2;
}

}  // namespace
}  // namespace testsupport::crash

int main(int argc, char** argv) {
  using namespace testsupport::crash;
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, OnInterrupt);
  ::signal(SIGTERM, OnInterrupt);
  Series s;
  s.opt.seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "-tessiv") s.opt.tessiv = next();
    else if (a == "-fake") s.opt.fake_llm = next();
    else if (a == "-fake-sync") s.opt.fake_sync = next();
    else if (a == "-trials") s.opt.trials = std::atoi(next().c_str());
    else if (a == "-seed") s.opt.seed = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "-workers") s.opt.workers = std::atoi(next().c_str());
    else if (a == "-kill-ms") {
      std::string v = next();
      if (std::sscanf(v.c_str(), "%d:%d", &s.opt.min_kill_ms, &s.opt.max_kill_ms) != 2) return Usage();
    } else if (a == "-no-age-files") s.opt.age_files = false;
    else if (a == "-no-renames") s.target.renames = false;
    else if (a == "-v") s.opt.verbose = true;
    else if (a == "-tamper") s.opt.tamper = true;
    else return Usage();
  }
  if (s.opt.tessiv.empty() || s.opt.fake_llm.empty() || s.opt.trials < 1 || s.opt.workers < 1 ||
      s.opt.min_kill_ms < 0 || s.opt.max_kill_ms < s.opt.min_kill_ms) {
    return Usage();
  }
  return s.Run();
}
