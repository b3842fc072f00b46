// sync_trial: the convergence trial of replication. Two real devices (tessiv
// processes) paired with one fake sync service (in this process, so faults
// can be injected at any moment) and the fake LLM service process. For a
// bounded time, two workers send questions, create, rename, delete and take
// over sessions on random devices while the trial cuts connections (resets,
// lost replies, cut bodies, refusals, closed event streams) and restarts the
// devices (SIGTERM or SIGKILL). Then it heals (no more faults) and waits for
// both devices and the service to hold the same sessions, turns, answers and
// titles, and checks that nothing acknowledged was lost, nothing is
// duplicated and no deleted session came back.
//
//   sync_trial -tessiv PATH -fake-llm PATH [-seconds N] [-seed S] [-v]
//
// The test command runs it for 20 seconds; run it with -seconds 600 for a
// long series. The last lines give the counts; the exit status is 1 when
// anything diverged, was lost, duplicated or came back.
#include <csignal>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/fs.h"
#include "core/httpx/client.h"
#include "testsupport/devices.h"
#include "testsupport/fake_sync.h"
#include "testsupport/temp_dir.h"

namespace testsupport {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

struct Options {
  std::string tessiv, fakeLLM;
  int seconds = 20;
  uint64_t seed = 0;
  bool verbose = false;
};

// What the devices acknowledged (a whole 2xx answer).
struct Ledger {
  std::mutex mu;
  std::vector<std::string> sessions;               // created, in order
  std::map<std::string, std::string> deleted;      // acknowledged deletes -> device
  std::set<std::string> maybeDeleted;              // deletes whose answer was lost
  std::map<std::string, std::string> turns;        // acknowledged turn -> session
  std::map<std::string, long> ops;                 // acknowledged operations by kind
  std::map<std::string, long> injected;            // faults by kind
};

// A device with the lock that keeps its restarts away from calls in flight.
struct Dev {
  Dev(std::string name, const std::string& program, const std::string& dir)
      : d(std::move(name), program, dir) {}
  Device d;
  std::shared_mutex mu;  // shared: a call; exclusive: a restart
  Device::Reply Api(const std::string& method, const std::string& path,
                    const std::optional<json>& body = std::nullopt) {
    std::shared_lock lk(mu);
    return d.Api(method, path, body, 20s);
  }
};

class Trial {
 public:
  explicit Trial(Options o) : opt_(std::move(o)), rng_(opt_.seed) {}

  int Run() {
    const std::string llm = StartService(llmProc_, {opt_.fakeLLM}, tmp_.Join("llm.log").string());
    if (llm.empty()) return Fail("the fake LLM service did not start");
    const std::string url = svc_.Start();
    for (int i = 0; i < 2; ++i) {
      devs_.push_back(std::make_unique<Dev>(i == 0 ? "A" : "B", opt_.tessiv,
                                            tmp_.Join(i == 0 ? "a" : "b").string()));
      Device& d = devs_.back()->d;
      std::string why;
      if (!d.Start()) return Fail(d.name() + " did not start\n" + Tail(d.logPath()));
      if (!d.UseLLM(llm, "test-key", &why) || !d.Pair(url, "secret", &why)) {
        return Fail(d.name() + ": " + why);
      }
    }

    // The storm.
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < 2; ++w) {
      workers.emplace_back([this, w, &stop] { Work(opt_.seed * 31 + w + 1, stop); });
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(opt_.seconds);
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(Rand(200, 700)));
      Chaos();
    }
    stop = true;
    for (auto& t : workers) t.join();

    // Heal: no more faults, both devices up; reconnections run full passes.
    svc_.ClearFaults();
    for (auto& dev : devs_) {
      std::unique_lock lk(dev->mu);
      if (!dev->d.Running() && !dev->d.Start()) return Fail(dev->d.name() + " did not start again");
    }
    std::vector<std::string> diff;
    const auto healStart = std::chrono::steady_clock::now();
    bool converged = false;
    int steady = 0;  // rounds in a row with the same differences
    for (int round = 0; round < 30 && !converged && steady < 6; ++round) {
      std::this_thread::sleep_for(round == 0 ? 2s : 3s);
      auto now = Compare();
      steady = now == diff ? steady + 1 : 0;
      diff = std::move(now);
      converged = diff.empty();
      if (!converged && round % 3 == 2) svc_.CloseStreams();  // one more full pass each
      if (opt_.verbose && !converged) std::fprintf(stderr, "round %d: %zu differences\n", round, diff.size());
    }
    const auto healMS =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - healStart).count();
    auto problems = Check();
    for (const auto& d : diff) problems.push_back("DIVERGED: " + d);
    return Report(problems, converged, healMS);
  }

 private:
  int Rand(int lo, int hi) {
    std::lock_guard lk(rngMu_);
    return std::uniform_int_distribution<int>(lo, hi)(rng_);
  }

  static std::string Tail(const std::string& path) {
    std::string log = base::fs::ReadFile(path).value_or("");
    return log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  }
  int Fail(const std::string& why) {
    std::fprintf(stderr, "sync_trial: %s\n", why.c_str());
    return 2;
  }
  void Count(const std::string& op) {
    std::lock_guard lk(led_.mu);
    ++led_.ops[op];
  }

  // One worker: random operations on random devices until stop.
  void Work(uint64_t seed, std::atomic<bool>& stop) {
    std::mt19937_64 r(seed);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(r); };
    int n = 0;
    while (!stop) {
      Dev& dev = *devs_[pick(2)];
      std::string sid;
      {
        std::lock_guard lk(led_.mu);
        std::vector<std::string> live;
        for (const auto& s : led_.sessions) {
          if (!led_.deleted.contains(s) && !led_.maybeDeleted.contains(s)) live.push_back(s);
        }
        if (!live.empty()) sid = live[pick(static_cast<int>(live.size()))];
      }
      const int op = pick(100);
      ++n;
      if (sid.empty() || op < 12) {
        auto c = dev.Api("POST", "/api/sessions", json{{"title", ""}});
        if (c.status == 200 && c.body.is_object()) {
          std::lock_guard lk(led_.mu);
          led_.sessions.push_back(c.body.value("id", ""));
          ++led_.ops["create"];
        }
      } else if (op < 55) {
        auto t = dev.Api("POST", "/api/sessions/" + sid + "/turns",
                         json{{"text", "q" + std::to_string(n) + " from " + dev.d.name()}});
        if (t.status == 200 && t.body.is_object()) {
          std::lock_guard lk(led_.mu);
          led_.turns[t.body.value("id", "")] = sid;
          ++led_.ops["send"];
        }
      } else if (op < 70) {
        auto t = dev.Api("PATCH", "/api/sessions/" + sid, json{{"title", "title " + std::to_string(n)}});
        if (t.status == 200) Count("rename");
      } else if (op < 76) {
        {
          std::lock_guard lk(led_.mu);
          led_.maybeDeleted.insert(sid);
        }
        auto t = dev.Api("DELETE", "/api/sessions/" + sid);
        std::lock_guard lk(led_.mu);
        if (t.status == 200) {
          led_.deleted[sid] = dev.d.name();
          led_.maybeDeleted.erase(sid);
          ++led_.ops["delete"];
        } else if (t.status != 0) {
          led_.maybeDeleted.erase(sid);  // refused: not deleted
        }
      } else if (op < 90) {
        auto t = dev.Api("POST", "/api/sessions/" + sid + "/claim", json{{"force", true}});
        if (t.status == 200) Count("take-over");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + pick(120)));
    }
  }

  // One fault: an action call that fails, closed streams, or a restart.
  void Chaos() {
    static const char* actions[] = {"sessions.turn.append", "sessions.turn.answer", "sessions.get",
                                    "sessions.list",        "sessions.claim",       "sessions.create",
                                    "sessions.rename",      "sessions.delete"};
    const int what = Rand(0, 99);
    std::string done;
    if (what < 60) {
      const std::string action = actions[Rand(0, 7)];
      const int kind = Rand(0, 3);
      SyncFault f = kind == 0   ? SyncFault::Reset()
                    : kind == 1 ? SyncFault::LostReply()
                    : kind == 2 ? SyncFault::Cut()
                                : SyncFault::Error("Unknown", "injected", 500);
      svc_.Inject(action, f, Rand(1, 2));
      done = kind == 0 ? "reset" : kind == 1 ? "lost reply" : kind == 2 ? "cut body" : "500";
    } else if (what < 80) {
      svc_.CloseStreams();
      done = "closed streams";
    } else {
      Dev& dev = *devs_[Rand(0, 1)];
      const bool kill = Rand(0, 1) == 1;
      std::unique_lock dl(dev.mu);
      if (kill) dev.d.Kill();
      else dev.d.Stop();
      if (!dev.d.Start()) {
        std::fprintf(stderr, "%s did not start again\n%s\n", dev.d.name().c_str(), Tail(dev.d.logPath()).c_str());
      }
      done = kill ? "kill" : "restart";
    }
    std::lock_guard lk(led_.mu);
    ++led_.injected[done];
  }

  // One side's view: session id -> {title, turns: id -> answer summary}.
  struct View {
    std::map<std::string, std::string> titles;
    std::map<std::string, std::string> state;  // "<syncState> owner <device>"
    std::set<std::string> localOnly;           // local sessions without turns (never shared)
    std::map<std::string, std::map<std::string, std::string>> turns;
    std::vector<std::string> dup;  // duplicated ids
  };
  static std::string Summary(const json& turn) {
    if (!turn.contains("answer") || !turn["answer"].is_object()) return "(none)";
    const json& a = turn["answer"];
    return a.value("status", "") + " " + std::to_string(a.value("createdAt", int64_t{0})) + " " +
           a.value("blocks", json::array()).dump().substr(0, 200);
  }
  View DeviceView(Dev& dev) {
    View v;
    auto list = dev.Api("GET", "/api/sessions");
    if (list.status != 200 || !list.body.is_object()) return v;
    for (const auto& s : list.body.value("sessions", json::array())) {
      const std::string id = s.value("id", "");
      if (v.titles.contains(id)) v.dup.push_back("session " + id);
      v.titles[id] = s.value("title", "");
      auto d = dev.Api("GET", "/api/sessions/" + id);
      if (d.status != 200 || !d.body.is_object()) continue;
      const json& sess = d.body.value("session", json::object());
      v.state[id] = sess.value("syncState", "") + " owner " + sess.value("ownerDeviceId", "").substr(20);
      if (sess.value("syncState", "") == "local" && d.body.value("turns", json::array()).empty()) {
        v.localOnly.insert(id);
      }
      auto& turns = v.turns[id];
      for (const auto& t : d.body.value("turns", json::array())) {
        const std::string tid = t.value("id", "");
        if (turns.contains(tid)) v.dup.push_back("turn " + tid);
        turns[tid] = Summary(t);
      }
    }
    return v;
  }
  View ServiceView() {
    View v;
    for (const auto& id : svc_.SessionIDs()) {
      json s = svc_.Session(id);
      if (!s.is_object() || s.value("deletedAt", int64_t{0}) > 0) continue;
      v.titles[id] = s["session"].value("title", "");
      auto& turns = v.turns[id];
      for (const auto& t : s["turns"]) {
        const std::string tid = t.value("id", "");
        if (turns.contains(tid)) v.dup.push_back("turn " + tid);
        turns[tid] = Summary(t);
      }
    }
    return v;
  }

  // The differences between the devices and the service.
  std::vector<std::string> Compare() {
    View svc = ServiceView();
    std::vector<std::string> out;
    for (auto& dev : devs_) {
      View v = DeviceView(*dev);
      const std::string n = dev->d.name();
      for (const auto& d : v.dup) out.push_back(n + ": duplicated " + d);
      for (const auto& [id, title] : svc.titles) {
        if (!v.titles.contains(id)) {
          out.push_back(n + " lacks session " + id);
          continue;
        }
        if (v.titles[id] != title) {
          out.push_back(n + ": title of " + id + " (" + v.state[id] + ") \"" + v.titles[id] + "\" vs \"" + title + "\"");
        }
        for (const auto& [tid, ans] : svc.turns[id]) {
          auto it = v.turns[id].find(tid);
          if (it == v.turns[id].end()) out.push_back(n + " lacks turn " + tid);
          else if (it->second != ans) out.push_back(n + ": answer of " + tid + " [" + it->second + "] vs [" + ans + "]");
        }
        for (const auto& [tid, ans] : v.turns[id]) {
          if (!svc.turns[id].contains(tid)) out.push_back("the service lacks turn " + tid + " of " + n);
        }
      }
      for (const auto& [id, title] : v.titles) {
        if (!svc.titles.contains(id) && !v.localOnly.contains(id)) {
          out.push_back(n + " has session " + id + " (" + v.state[id] + ", " +
                        std::to_string(v.turns[id].size()) + " turns) the service does not");
        }
      }
    }
    for (const auto& d : svc.dup) out.push_back("service: duplicated " + d);
    return out;
  }

  // Losses and resurrections against the ledger.
  std::vector<std::string> Check() {
    std::vector<std::string> out;
    View svc = ServiceView();
    std::vector<View> views;
    for (auto& dev : devs_) views.push_back(DeviceView(*dev));
    std::lock_guard lk(led_.mu);
    for (const auto& [tid, sid] : led_.turns) {
      if (led_.deleted.contains(sid) || led_.maybeDeleted.contains(sid)) continue;
      if (!svc.turns[sid].contains(tid)) out.push_back("LOST: turn " + tid + " of " + sid + " on the service");
      for (size_t i = 0; i < views.size(); ++i) {
        if (!views[i].turns[sid].contains(tid)) {
          out.push_back("LOST: turn " + tid + " of " + sid + " on " + devs_[i]->d.name() + " (session " +
                        (views[i].state.contains(sid) ? views[i].state[sid] : "absent") + ")");
        }
      }
    }
    for (const auto& [sid, by] : led_.deleted) {
      if (svc.titles.contains(sid)) out.push_back("BACK: session " + sid + " deleted on " + by + ", on the service");
      for (size_t i = 0; i < views.size(); ++i) {
        if (views[i].titles.contains(sid)) {
          out.push_back("BACK: session " + sid + " deleted on " + by + ", on " + devs_[i]->d.name() + " (" +
                        views[i].state[sid] + ", " + std::to_string(views[i].turns[sid].size()) + " turns)");
        }
      }
    }
    return out;
  }

  int Report(const std::vector<std::string>& problems, bool converged, long long healMS) {
    View svc = ServiceView();
    size_t turns = 0, answers = 0;
    for (const auto& [id, ts] : svc.turns) {
      turns += ts.size();
      for (const auto& [tid, a] : ts) answers += a != "(none)";
    }
    std::lock_guard lk(led_.mu);
    std::printf("sync_trial: %d s, seed %llu\n", opt_.seconds, static_cast<unsigned long long>(opt_.seed));
    std::printf("acknowledged:");
    for (const auto& [op, n] : led_.ops) std::printf(" %s %ld,", op.c_str(), n);
    std::printf("\nfaults:");
    for (const auto& [f, n] : led_.injected) std::printf(" %s %ld,", f.c_str(), n);
    std::printf("\nafter healing (%s in %lld ms): %zu sessions, %zu turns, %zu answers on the service; %zu deleted\n",
                converged ? "converged" : "NOT converged", healMS, svc.titles.size(), turns, answers,
                led_.deleted.size());
    const size_t shown = std::min<size_t>(problems.size(), 40);
    for (size_t i = 0; i < shown; ++i) std::printf("  %s\n", problems[i].c_str());
    if (problems.size() > shown) std::printf("  ... %zu more\n", problems.size() - shown);
    std::printf("problems: %zu\n", problems.size());
    return problems.empty() ? 0 : 1;
  }

  Options opt_;
  TempDir tmp_{"tessiv-sync-trial"};
  Child llmProc_;
  FakeSync svc_;
  std::vector<std::unique_ptr<Dev>> devs_;
  Ledger led_;
  std::mutex rngMu_;
  std::mt19937_64 rng_;
};

}  // namespace
}  // namespace testsupport

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  httpx::InitClientLibrary();
  testsupport::Options o;
  o.seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "-tessiv") o.tessiv = next();
    else if (a == "-fake-llm") o.fakeLLM = next();
    else if (a == "-seconds") o.seconds = std::atoi(next().c_str());
    else if (a == "-seed") o.seed = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "-v") o.verbose = true;
    else {
      std::fprintf(stderr, "usage: sync_trial -tessiv PATH -fake-llm PATH [-seconds N] [-seed S] [-v]\n");
      return 2;
    }
  }
  if (o.tessiv.empty() || o.fakeLLM.empty()) {
    std::fprintf(stderr, "usage: sync_trial -tessiv PATH -fake-llm PATH [-seconds N] [-seed S] [-v]\n");
    return 2;
  }
  return testsupport::Trial(o).Run();
}
