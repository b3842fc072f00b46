// Process start to the first answered /api/health: starts the real binary
// (headless, no browser) on a fresh data directory, on a reused one, and on
// one holding a long history (5,000 sessions of 20 answered turns: 100,000
// turns), and polls the health probe until it answers; the long history is
// also started with two turns left open, as a kill during two answers
// leaves them, which the start must repair before it answers (checked). The
// starts take turns, so the figures see the same load.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/fs.h"
#include "history_fill.h"
#include "testsupport/http_client.h"
#include "testsupport/temp_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// CPU time (user and system) the process has used so far, from /proc.
double ProcessCpuMs(pid_t pid) {
  std::string stat = base::fs::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  size_t p = stat.rfind(')');
  if (p == std::string::npos) return -1;
  std::istringstream in(stat.substr(p + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU time the started process had used when it first answered.
std::vector<double>* g_cpu = nullptr;

// Milliseconds from spawn to the first 200 from /api/health; -1 on failure.
double StartOnce(const std::string& data) {
  int port = testsupport::FreePort();
  std::string port_s = std::to_string(port);
  std::vector<std::string> args = {TESSIV_BINARY, "-serve", "-no-open", "-data", data, "-port",
                                   port_s};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  auto t0 = Clock::now();
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&fa);
  double ms = -1;
  while (Clock::now() - t0 < std::chrono::seconds(10)) {
    auto c = testsupport::HttpClient::Connect(port);
    if (c) {
      auto r = c->Do("GET", "/api/health", {}, {}, std::chrono::milliseconds(500));
      if (r && r->status == 200) {
        ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (g_cpu != nullptr) g_cpu->push_back(ProcessCpuMs(pid));
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  kill(pid, SIGTERM);
  int st;
  waitpid(pid, &st, 0);
  return ms;
}

void Report(const char* label, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%s: median %.1f ms, min %.1f ms, max %.1f ms (%zu runs)\n", label,
              ms[ms.size() / 2], ms.front(), ms.back(), ms.size());
}

}  // namespace

int main() {
  constexpr int kRuns = 15;
  std::vector<double> fresh, reused, history, cutOff, freshCpu, historyCpu, cutOffCpu;
  testsupport::TempDir keep, heavy;
  const std::string heavyData = heavy.path().string() + "/data";
  if (!bench::FillHistory(heavyData, {.sessions = 5000, .turns = 20})) return 1;
  for (int i = 0; i < kRuns; i++) {
    testsupport::TempDir d;
    g_cpu = &freshCpu;
    double ms = StartOnce(d.path().string() + "/data");
    g_cpu = nullptr;
    if (ms < 0) {
      std::fprintf(stderr, "start failed\n");
      return 1;
    }
    fresh.push_back(ms);
    double again = StartOnce(keep.path().string() + "/data");
    if (again < 0) return 1;
    reused.push_back(again);
    g_cpu = &historyCpu;
    double long_ms = StartOnce(heavyData);
    g_cpu = nullptr;
    if (long_ms < 0) return 1;
    history.push_back(long_ms);
    const std::vector<std::string> open = bench::LeaveOpenTurns(heavyData, 2);
    if (open.size() != 2) return 1;
    g_cpu = &cutOffCpu;
    double cut_ms = StartOnce(heavyData);
    g_cpu = nullptr;
    if (cut_ms < 0) return 1;
    if (bench::AbortedAnswers(heavyData, open) != 2) {
      std::fprintf(stderr, "the turns left open were not repaired\n");
      return 1;
    }
    cutOff.push_back(cut_ms);
  }
  Report("process start to first /api/health, new data directory", fresh);
  Report("process start to first /api/health, existing data directory", reused);
  Report("process start to first /api/health, 100,000 turns in 5,000 sessions", history);
  Report("process start to first /api/health, 100,000 turns, 2 left open by a kill", cutOff);
  // The process's own CPU time up to its first answer does not count the
  // time spent waiting for a core on a busy machine.
  Report("CPU time of the process up to its first answer, new data directory", freshCpu);
  Report("CPU time of the process up to its first answer, 100,000 turns", historyCpu);
  Report("CPU time of the process up to its first answer, 100,000 turns, 2 open", cutOffCpu);
  std::sort(fresh.begin(), fresh.end());
  std::sort(history.begin(), history.end());
  std::sort(cutOff.begin(), cutOff.end());
  const double f = fresh[fresh.size() / 2];
  for (const auto& [label, ms] : {std::pair{"100,000 turns", history[history.size() / 2]},
                                  std::pair{"100,000 turns, 2 open", cutOff[cutOff.size() / 2]}}) {
    std::printf("%s: median %.1f ms, %.2fx the new data directory [target <= 100 ms: %s]\n", label,
                ms, ms / f, ms <= 100 ? "met" : "MISSED");
  }
  return 0;
}
