// The check of a paired program after a restart: the sync service, asked
// over its own protocol by a device of its own, must come to hold every
// question and answer of each shared session as the program holds them
// (the program's copy has been checked against the ledger just before), and
// none of the sessions the program acknowledged deleting.
#include <chrono>
#include <thread>

#include "testsupport/crash_trial.h"
#include "testsupport/http_client.h"

namespace testsupport::crash {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// How long the restarted program has for its full pass.
constexpr auto kConvergeWithin = 60s;

// The sync service as a device called "crash-checker" sees it.
class Service {
 public:
  explicit Service(const std::string& url) {
    // "http://127.0.0.1:<port>" with no path.
    if (size_t colon = url.rfind(':'); colon != std::string::npos) port_ = std::atoi(url.c_str() + colon + 1);
  }

  // The action's "data", or null with *code set to the service's errCode
  // ("" when the call failed on the way).
  json Call(const std::string& action, const json& body, std::string* code) {
    code->clear();
    if (token_.empty() && action != "auth.login") {
      json login = Call("auth.login", {{"password", "secret"}, {"deviceId", "crash-checker"},
                                        {"name", "crash-checker"}, {"platform", "test"}}, code);
      if (!login.is_object()) return nullptr;
      token_ = login.value("accessToken", "");
    }
    auto c = HttpClient::Connect(port_);
    if (!c) return nullptr;
    HeaderList h = {{"Content-Type", "application/json"}};
    if (!token_.empty()) h.emplace_back("Authorization", "Bearer " + token_);
    auto r = c->Do("POST", "/v1/" + action, h, body.dump(), 30s);
    if (!r) return nullptr;
    json j = json::parse(r->body, nullptr, false);
    if (!j.is_object()) return nullptr;
    if (!j.value("success", false)) {
      *code = j.value("errCode", "?");
      if (*code == "TokenExpired" || *code == "Unauthorized") token_.clear();
      return nullptr;
    }
    return j.contains("data") ? j["data"] : json::object();
  }

 private:
  int port_ = 0;
  std::string token_;
};

struct Problem {
  std::string what;
  bool acknowledged;  // a loss of something acknowledged, else a fault
};

}  // namespace

void CheckService(const Target& t, Ledger& ledger, Tally& tally) {
  // The program's shared sessions as it holds them now, and which of their
  // items were acknowledged.
  std::vector<std::string> live, deleted;
  std::set<std::string> imported;
  {
    std::lock_guard lk(ledger.mu);
    for (const auto& [sid, rec] : ledger.sessions) {
      if (rec.deleted) deleted.push_back(sid);
      else if (!rec.maybe_deleted) live.push_back(sid);
    }
    for (const auto& [title, rec] : ledger.imports) {
      if (rec.acknowledged) {
        live.push_back(rec.id);
        imported.insert(rec.id);
      }
    }
  }
  std::map<std::string, json> local;  // shared session id -> its turns
  for (const std::string& sid : live) {
    auto c = HttpClient::Connect(t.port);
    if (!c) continue;
    auto r = c->Do("GET", "/api/sessions/" + sid, {{"Authorization", "Bearer " + t.token}}, {}, 30s);
    if (!r || r->status != 200) continue;  // reported by CheckAfterRestart
    json d = json::parse(r->body, nullptr, false);
    if (!d.is_object() || !d["session"].is_object() || d["session"].value("syncState", "") != "synced") continue;
    local[sid] = d["turns"].is_array() ? d["turns"] : json::array();
  }
  auto acked = [&](const std::string& sid, const std::string& tid, bool answer) {
    std::lock_guard lk(ledger.mu);
    if (imported.count(sid)) return true;
    return answer ? ledger.answers.count(tid) > 0 : ledger.turns.count(tid) > 0;
  };

  Service svc(t.sync_url);
  std::vector<Problem> problems;
  long checked = 0;
  const auto deadline = std::chrono::steady_clock::now() + kConvergeWithin;
  for (;;) {
    problems.clear();
    checked = 0;
    for (const auto& [sid, turns] : local) {
      std::string code;
      json remote = svc.Call("sessions.get", {{"sessionId", sid}}, &code);
      std::map<std::string, json> there;
      if (remote.is_object() && remote["turns"].is_array()) {
        for (const json& rt : remote["turns"]) there[rt.value("id", "")] = rt;
      }
      for (const json& lt : turns) {
        const std::string tid = lt.value("id", "");
        const bool turn_acked = acked(sid, tid, false);
        checked += turn_acked;
        auto it = there.find(tid);
        if (it == there.end()) {
          problems.push_back({"question " + tid + " of session " + sid + " is not on the service" +
                                  (code.empty() ? "" : " (" + code + ")"),
                              turn_acked});
          continue;
        }
        for (const char* k : {"q", "parentTurnId", "createdAt"}) {
          if (it->second[k] != lt[k]) {
            problems.push_back({"question " + tid + " differs on the service in \"" + k + "\"", turn_acked});
          }
        }
        if (!lt.contains("answer") || !lt["answer"].is_object()) continue;
        const bool answer_acked = acked(sid, tid, true);
        checked += answer_acked;
        const json& ra = it->second.contains("answer") ? it->second["answer"] : json();
        if (!ra.is_object()) {
          problems.push_back({"answer of " + tid + " is not on the service", answer_acked});
        } else if (ra != lt["answer"]) {
          problems.push_back({"answer of " + tid + " differs on the service: " + ra.dump().substr(0, 200) +
                                  " vs " + lt["answer"].dump().substr(0, 200),
                              answer_acked});
        }
      }
    }
    for (const std::string& sid : deleted) {
      std::string code;
      json remote = svc.Call("sessions.get", {{"sessionId", sid}}, &code);
      ++checked;
      if (code != "SessionNotFound") {
        problems.push_back({"deleted session " + sid + " is still on the service" +
                                (code.empty() ? "" : " (" + code + ")"),
                            true});
      }
    }
    if (problems.empty() || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(500ms);
  }
  tally.checked += checked;
  for (Problem& p : problems) {
    if (p.acknowledged) tally.Loss(std::move(p.what));
    else tally.Fault(std::move(p.what));
  }
}

}  // namespace testsupport::crash
