// sync_trial: the convergence trial of replication. Two real devices (tessiv
// processes) paired with one sync service and the fake LLM service process.
// The service is either the fake (in this process, so faults can be
// injected at any moment) or, with -tessiv-sync, the real service binary on
// a data directory of its own, which the trial kills (SIGKILL) and starts
// again on the same directory and port at random moments. For a bounded
// time, two workers send questions, create, rename, delete and take over
// sessions on random devices while the trial cuts connections (resets, lost
// replies, cut bodies, refusals, closed event streams; or kills of the
// service) and restarts the devices (SIGTERM or SIGKILL). Then it heals (no
// more faults) and waits for both devices and the service to hold the same
// sessions, turns, answers and titles, and checks that nothing acknowledged
// was lost, nothing is duplicated and no deleted session came back.
//
// What a device may hold beyond the service: a session of its own (sync
// state "local": never shared, or deleted on the service while it held
// content the service never got) and turns whose output it kept as local
// output (written while another device took the session over).
//
//   sync_trial -tessiv PATH -fake-llm PATH [-tessiv-sync PATH] [-seconds N]
//              [-seed S] [-v]
//
// The test command runs short series (a fixed seed and a random one; the
// seed is printed first); run it with -seconds 600 for a long one. The last
// lines give the counts; the exit status is 1 when anything diverged, was
// lost, duplicated or came back.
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
#include "testsupport/http_client.h"
#include "testsupport/sync_process.h"
#include "testsupport/temp_dir.h"

namespace testsupport {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

struct Options {
  std::string tessiv, fakeLLM;
  std::string syncBinary;  // the real service; "" for the fake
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
  struct Sent {
    std::string session, device;
  };
  std::map<std::string, Sent> turns;               // acknowledged turn -> where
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
    std::string url;
    if (real()) {
      syncDir_ = tmp_.Join("sync").string();
      if (auto r = SyncProcess::Init(opt_.syncBinary, syncDir_, password()); !r) return Fail(r.error().Text());
      auto started = sync_.Start(opt_.syncBinary, syncDir_);
      if (!started) return Fail(started.error().Text());
      url = *started;
      syncPort_ = sync_.port();
    } else {
      url = svc_.Start();
    }
    for (int i = 0; i < 2; ++i) {
      devs_.push_back(std::make_unique<Dev>(i == 0 ? "A" : "B", opt_.tessiv,
                                            tmp_.Join(i == 0 ? "a" : "b").string()));
      Device& d = devs_.back()->d;
      std::string why;
      if (!d.Start()) return Fail(d.name() + " did not start\n" + Tail(d.logPath()));
      if (!d.UseLLM(llm, "test-key", &why) || !d.Pair(url, password(), &why)) {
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
      if (!Chaos()) {
        stop = true;
        for (auto& t : workers) t.join();
        return Fail("the sync service did not start again\n" + sync_.log());
      }
    }
    stop = true;
    for (auto& t : workers) t.join();

    // Heal: no more faults, everything up; reconnections run full passes.
    if (real()) {
      if (sync_.pid() <= 0 && !RestartService(0)) return Fail("the sync service did not start again");
    } else {
      svc_.ClearFaults();
    }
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
      if (!converged && round % 3 == 2) {
        // One more full pass each: the streams end and reconnect.
        if (real()) {
          if (!RestartService(0)) return Fail("the sync service did not start again");
        } else {
          svc_.CloseStreams();
        }
      }
      if (opt_.verbose && !converged) {
        std::fprintf(stderr, "round %d: %zu differences\n", round, diff.size());
        for (size_t i = 0; i < diff.size() && i < 10; ++i) std::fprintf(stderr, "  %s\n", diff[i].c_str());
      }
    }
    const auto healMS =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - healStart).count();
    auto problems = Check();
    for (const auto& d : diff) problems.push_back("DIVERGED: " + d);
    return Report(problems, converged, healMS);
  }

 private:
  bool real() const { return !opt_.syncBinary.empty(); }
  // The account's password (the fake's default, or one set at -init).
  std::string password() const { return real() ? "trial-secret" : "secret"; }

  // Kills the real service (SIGKILL) and starts it again on the same data
  // directory and port after downMS; false when it does not come back.
  bool RestartService(int downMS) {
    std::lock_guard lk(svcMu_);
    sync_.Kill(SIGKILL);
    token_.clear();
    if (downMS > 0) std::this_thread::sleep_for(std::chrono::milliseconds(downMS));
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (sync_.Start(opt_.syncBinary, syncDir_, {}, syncPort_)) return true;
      std::this_thread::sleep_for(100ms);  // the port may still be held for a moment
    }
    return false;
  }

  // One action on the real service as a device of the trial's own (the
  // account's password, an id of its own); the answer's data, or null.
  json Act(const std::string& action, const json& body) {
    std::lock_guard lk(svcMu_);
    auto call = [&](const std::string& a, const json& b, const std::string& token) -> json {
      auto c = HttpClient::Connect(syncPort_);
      if (!c) return nullptr;
      HeaderList h{{"Content-Type", "application/json"}};
      if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
      auto r = c->Do("POST", "/v1/" + a, h, b.dump(), 20s);
      if (!r) return nullptr;
      json env = json::parse(r->body, nullptr, false);
      if (!env.is_object() || !env.value("success", false)) return nullptr;
      return env.value("data", json::object());
    };
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (token_.empty()) {
        json login = call("auth.login",
                          {{"password", password()}, {"name", "trial"}, {"platform", "test"},
                           {"deviceId", "01000000000000000000000000"}},
                          "");
        if (!login.is_object()) return nullptr;
        token_ = login.value("accessToken", "");
      }
      json out = call(action, body, token_);
      if (!out.is_null()) return out;
      token_.clear();
    }
    return nullptr;
  }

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
          led_.turns[t.body.value("id", "")] = {sid, dev.d.name()};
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

  // One fault: an action call that fails, closed streams, a kill of the
  // real service, or a restart of a device. False when the service did not
  // come back.
  bool Chaos() {
    static const char* actions[] = {"sessions.turn.append", "sessions.turn.answer", "sessions.get",
                                    "sessions.list",        "sessions.claim",       "sessions.create",
                                    "sessions.rename",      "sessions.delete"};
    const int what = Rand(0, 99);
    std::string done;
    if (what < 60 && real()) {
      if (what >= 25) return true;  // a quiet moment
      if (!RestartService(Rand(0, 1000))) return false;
      done = "service kill";
    } else if (what < 60) {
      const std::string action = actions[Rand(0, 7)];
      const int kind = Rand(0, 3);
      SyncFault f = kind == 0   ? SyncFault::Reset()
                    : kind == 1 ? SyncFault::LostReply()
                    : kind == 2 ? SyncFault::Cut()
                                : SyncFault::Error("Unknown", "injected", 500);
      svc_.Inject(action, f, Rand(1, 2));
      done = kind == 0 ? "reset" : kind == 1 ? "lost reply" : kind == 2 ? "cut body" : "500";
    } else if (what < 80) {
      if (real()) return true;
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
    return true;
  }

  // One side's view: session id -> {title, turns: id -> answer summary}.
  struct View {
    std::map<std::string, std::string> titles;
    std::map<std::string, std::string> state;  // "<syncState> owner <device>"
    std::set<std::string> localOnly;           // sessions of this device alone (sync state "local")
    std::map<std::string, std::string> transfer;  // the list's transfer state
    std::map<std::string, std::map<std::string, std::string>> turns;
    std::map<std::string, std::set<std::string>> kept;  // turns with local output
    std::set<std::string> deleted;                      // the service's tombstones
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
      v.transfer[id] = s.value("transferState", "");
      auto d = dev.Api("GET", "/api/sessions/" + id);
      if (d.status != 200 || !d.body.is_object()) continue;
      const json& sess = d.body.value("session", json::object());
      const std::string owner = sess.value("ownerDeviceId", "");
      v.state[id] = sess.value("syncState", "") + " owner " + owner.substr(owner.size() > 6 ? owner.size() - 6 : 0);
      if (sess.value("syncState", "") == "local") v.localOnly.insert(id);
      auto& turns = v.turns[id];
      for (const auto& t : d.body.value("turns", json::array())) {
        const std::string tid = t.value("id", "");
        if (turns.contains(tid)) v.dup.push_back("turn " + tid);
        turns[tid] = Summary(t);
      }
      const json kept = d.body.value("localOutput", json::object());
      for (const auto& [tid, blocks] : kept.items()) v.kept[id].insert(tid);
    }
    return v;
  }
  // Every session the service knows: {session, turns, deletedAt}.
  std::vector<json> ServiceSessions() {
    std::vector<json> out;
    if (!real()) {
      for (const auto& id : svc_.SessionIDs()) {
        json s = svc_.Session(id);
        if (s.is_object()) out.push_back(std::move(s));
      }
      return out;
    }
    json list = Act("sessions.list", json::object());
    if (!list.is_object()) return out;
    for (const json& s : list.value("sessions", json::array())) {
      const int64_t deletedAt = s.value("deletedAt", int64_t{0});
      if (deletedAt > 0) {
        out.push_back({{"session", s}, {"turns", json::array()}, {"deletedAt", deletedAt}});
        continue;
      }
      json got = Act("sessions.get", {{"sessionId", s.value("id", "")}});
      if (!got.is_object()) continue;
      out.push_back({{"session", got.value("session", json::object())},
                     {"turns", got.value("turns", json::array())},
                     {"deletedAt", 0}});
    }
    return out;
  }
  View ServiceView() {
    View v;
    for (const json& s : ServiceSessions()) {
      const std::string id = s["session"].value("id", "");
      if (s.value("deletedAt", int64_t{0}) > 0) {
        v.deleted.insert(id);
        continue;
      }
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
        if (v.localOnly.contains(id)) {
          out.push_back(n + " holds session " + id + " as its own while the service shares it");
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
          // Output kept here while another device took the session over.
          if (!svc.turns[id].contains(tid) && !v.kept[id].contains(tid)) {
            out.push_back("the service lacks turn " + tid + " of " + n);
          }
        }
      }
      for (const auto& [id, title] : v.titles) {
        if (!svc.titles.contains(id) && !v.localOnly.contains(id)) {
          out.push_back(n + " has session " + id + " (" + v.state[id] + ", " +
                        std::to_string(v.turns[id].size()) + " turns) the service does not");
        }
        // Nothing may wait for a push that never comes.
        if (v.transfer[id] == "pending") out.push_back(n + ": session " + id + " stays pending (" + v.state[id] + ")");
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
    auto index = [&](const std::string& name) {
      for (size_t i = 0; i < devs_.size(); ++i) {
        if (devs_[i]->d.name() == name) return i;
      }
      return size_t{0};
    };
    std::lock_guard lk(led_.mu);
    for (const auto& [tid, sent] : led_.turns) {
      const std::string& sid = sent.session;
      View& from = views[index(sent.device)];
      ++checked_;
      if (led_.deleted.contains(sid) || led_.maybeDeleted.contains(sid) || svc.deleted.contains(sid)) {
        // Deleted: gone with the session, or in the copy its device kept.
        if (from.titles.contains(sid) && !from.turns[sid].contains(tid)) {
          out.push_back("LOST: turn " + tid + " of deleted " + sid + " from the copy kept on " + sent.device);
        }
        if (from.titles.contains(sid)) ++keptTurns_;
        continue;
      }
      if (!svc.turns[sid].contains(tid)) {
        // Written just before another device took the session over: kept
        // on the device that sent it, as its own output.
        if (from.turns[sid].contains(tid) && from.kept[sid].contains(tid)) {
          ++keptTurns_;
          continue;
        }
        out.push_back("LOST: turn " + tid + " of " + sid + " on the service");
      }
      for (size_t i = 0; i < views.size(); ++i) {
        if (!views[i].turns[sid].contains(tid)) {
          out.push_back("LOST: turn " + tid + " of " + sid + " on " + devs_[i]->d.name() + " (session " +
                        (views[i].state.contains(sid) ? views[i].state[sid] : "absent") + ")");
        }
      }
    }
    for (const auto& [sid, by] : led_.deleted) {
      ++checked_;
      if (svc.titles.contains(sid)) out.push_back("BACK: session " + sid + " deleted on " + by + ", on the service");
      for (size_t i = 0; i < views.size(); ++i) {
        if (!views[i].titles.contains(sid)) continue;
        // Another device may keep its own copy of what it never shared.
        if (devs_[i]->d.name() != by && views[i].localOnly.contains(sid)) {
          ++keptSessions_;
          continue;
        }
        out.push_back("BACK: session " + sid + " deleted on " + by + ", on " + devs_[i]->d.name() + " (" +
                      views[i].state[sid] + ", " + std::to_string(views[i].turns[sid].size()) + " turns)");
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
    std::printf("sync_trial: %d s, seed %llu, %s\n", opt_.seconds, static_cast<unsigned long long>(opt_.seed),
                real() ? "tessiv-sync" : "fake service");
    std::printf("acknowledged:");
    for (const auto& [op, n] : led_.ops) std::printf(" %s %ld,", op.c_str(), n);
    std::printf("\nfaults:");
    for (const auto& [f, n] : led_.injected) std::printf(" %s %ld,", f.c_str(), n);
    std::printf("\nafter healing (%s in %lld ms): %zu sessions, %zu turns, %zu answers on the service; %zu deleted\n",
                converged ? "converged" : "NOT converged", healMS, svc.titles.size(), turns, answers,
                led_.deleted.size());
    std::printf("checked: %ld acknowledged turns and deletes; %ld turns and %ld sessions kept as local content\n",
                checked_, keptTurns_, keptSessions_);
    const size_t shown = std::min<size_t>(problems.size(), 40);
    for (size_t i = 0; i < shown; ++i) std::printf("  %s\n", problems[i].c_str());
    if (problems.size() > shown) std::printf("  ... %zu more\n", problems.size() - shown);
    std::printf("problems: %zu\n", problems.size());
    if (!problems.empty()) {
      std::printf("again with: sync_trial -seed %llu -seconds %d%s\n", static_cast<unsigned long long>(opt_.seed),
                  opt_.seconds, real() ? " -tessiv-sync ..." : "");
    }
    return problems.empty() ? 0 : 1;
  }

  Options opt_;
  TempDir tmp_{"tessiv-sync-trial"};
  Child llmProc_;
  FakeSync svc_;
  // The real service (-tessiv-sync): its process, directory and port, and
  // the trial's own token on it; svcMu_ keeps a kill away from a call.
  SyncProcess sync_;
  std::string syncDir_;
  int syncPort_ = 0;
  std::mutex svcMu_;
  std::string token_;
  long checked_ = 0, keptTurns_ = 0, keptSessions_ = 0;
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
    else if (a == "-tessiv-sync") o.syncBinary = next();
    else if (a == "-seconds") o.seconds = std::atoi(next().c_str());
    else if (a == "-seed") o.seed = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "-v") o.verbose = true;
    else {
      std::fprintf(stderr, "usage: sync_trial -tessiv PATH -fake-llm PATH [-tessiv-sync PATH] [-seconds N] [-seed S] [-v]\n");
      return 2;
    }
  }
  if (o.tessiv.empty() || o.fakeLLM.empty()) {
    std::fprintf(stderr, "usage: sync_trial -tessiv PATH -fake-llm PATH [-tessiv-sync PATH] [-seconds N] [-seed S] [-v]\n");
    return 2;
  }
  return testsupport::Trial(o).Run();
}
