// POST /api/sessions/import of documents of 1,000, 10,000 and 100,000
// messages, in two shapes: deep (one chain of questions and replies) and
// wide (one reply with every other question as an edited sibling under it).
// For each: the time of the request, the memory the process grew by while it
// ran (resident set sampled every 2 ms), and how long the database
// connection was held (the longest wait of a tiny query issued every
// millisecond from another thread while the import runs). The CPU time of
// the whole process during the request is printed beside the wall clock, so
// a loaded machine shows as a gap between the two.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/chatsvr/core/app.h"
#include "testsupport/http_client.h"
#include "testsupport/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

double CPUms() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

long RSSKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

std::string ID(char role, int i) {
  std::string s(1, role);
  do {
    s += "0123456789abcdefghijklmnopqrstuvwxyz"[i % 36];
    i /= 36;
  } while (i > 0);
  return s;
}

// A document of n messages (n even): n/2 questions with one reply each.
std::string Document(int n, bool deep) {
  json msgs = json::array();
  for (int i = 0; i < n / 2; ++i) {
    json parent = nullptr;
    if (i > 0) parent = ID('a', deep ? i - 1 : 0);
    msgs.push_back({{"id", ID('u', i)}, {"role", "user"}, {"parentId", parent}, {"content", "q"}});
    msgs.push_back({{"id", ID('a', i)},
                    {"role", "assistant"},
                    {"parentId", ID('u', i)},
                    {"blocks", {{{"type", "text"}, {"text", "a"}}}}});
  }
  return json{{"title", "bench"}, {"messages", std::move(msgs)}}.dump();
}

struct Figures {
  double ms = 0;
  double cpuMs = 0;
  long growKiB = 0;
  double heldMs = 0;
  int status = 0;
};

Figures Run(chatsvr::App& app, const std::string& body) {
  std::atomic<bool> done{false};
  const long base = RSSKiB();
  long peak = base;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, RSSKiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  double held = 0;
  std::thread prober([&] {
    while (!done) {
      auto t0 = Clock::now();
      (void)app.db().KV("schema_version");
      held = std::max(held, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  Figures f;
  auto c = testsupport::HttpClient::Connect(app.port());
  const double cpu0 = CPUms();
  auto t0 = Clock::now();
  auto res = c->Do("POST", "/api/sessions/import",
                   {{"Authorization", "Bearer " + app.token()}, {"Content-Type", "application/json"}},
                   body, std::chrono::seconds(600));
  f.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  f.cpuMs = CPUms() - cpu0;
  done = true;
  sampler.join();
  prober.join();
  f.status = res ? res->status : -1;
  f.growKiB = peak - base;
  f.heldMs = held;
  return f;
}

}  // namespace

int main() {
  testsupport::TempDir dir;
  chatsvr::Config cfg;
  cfg.DataDir = dir.path().string() + "/data";
  cfg.Port = testsupport::FreePort();
  auto app = chatsvr::App::New(cfg);
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().Text().c_str());
    return 1;
  }
  auto run = base::WithCancel(base::Context::Background());
  if (auto st = (*app)->Start(run.ctx); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }
  std::printf("%-8s %-5s %9s %10s %10s %10s %12s\n", "messages", "shape", "body KiB", "time ms",
              "cpu ms", "grew MiB", "db held ms");
  for (int n : {1'000, 10'000, 100'000}) {
    for (bool deep : {true, false}) {
      std::string body = Document(n, deep);
      Figures f = Run(**app, body);
      std::printf("%-8d %-5s %9zu %10.1f %10.1f %10.1f %12.1f%s\n", n, deep ? "deep" : "wide",
                  body.size() / 1024, f.ms, f.cpuMs, f.growKiB / 1024.0, f.heldMs,
                  f.status == 200 ? "" : ("  status " + std::to_string(f.status)).c_str());
    }
  }
  run.cancel();
  (void)(*app)->Close();
  return 0;
}
