// The work of one crash trial: worker threads that create sessions, send
// questions (some with attachments), stop answers, rename and delete
// sessions, import conversations and save settings, and a feed reader that records every
// "turn_finished". Each worker keeps to its own sessions, so the operations
// on one session are sequential and at most one of them is in flight when
// the program is killed.
#include <atomic>
#include <chrono>
#include <thread>

#include "testsupport/crash_trial.h"
#include "testsupport/http_client.h"

namespace testsupport::crash {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A failed connection and an exchange that broke off both leave ok false, so a caller can't tell
// whether the program carried the request out. JSON() gives a discarded value instead of throwing
// on a bad body, which is why callers test is_object() before reading a field.
struct Reply {
  bool ok = false;  // a whole response arrived
  int status = 0;
  std::string body;
  json JSON() const { return json::parse(body, nullptr, false); }
};

// Each request opens its own connection, so workers share none. A content type goes out only with
// a body, so delete and stop send just the token.
Reply Call(const Target& t, std::string_view method, const std::string& path,
           std::string_view body = {}, std::string content_type = "application/json") {
  auto c = HttpClient::Connect(t.port);
  if (!c) return {};
  HeaderList h = {{"Authorization", "Bearer " + t.token}};
  if (!body.empty()) h.emplace_back("Content-Type", std::move(content_type));
  auto r = c->Do(method, path, h, body, 30s);
  if (!r) return {};
  return {true, r->status, r->body};
}

}  // namespace

uint64_t Hash(std::string_view data) {
  uint64_t h = 1469598103934665603ull;
  // The bytes are taken as unsigned because a negative char would be sign-extended and change the
  // upper bits of the hash. The multiply wraps modulo 2^64. Empty input returns the starting
  // constant.
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// State shared by the feed reader and the workers. The ledger is touched under ledger.mu and the
// tally under tally_mu. Both are references, so they must outlive the threads.
struct Workload::Impl {
  Target target;
  Ledger& ledger;
  Tally& tally;
  std::mutex& tally_mu;
  uint64_t seed;
  int trial;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;

  Impl(const Target& t, Ledger& l, Tally& ta, std::mutex& tm, uint64_t s, int tr)
      : target(t), ledger(l), tally(ta), tally_mu(tm), seed(s), trial(tr) {}

  void Count(const std::string& op) {
    std::lock_guard lk(tally_mu);
    tally.ops[op]++;
  }
  // A well-formed request answered with a status the operation never gives.
  void Unexpected(const std::string& op, const Reply& r) {
    std::lock_guard lk(tally_mu);
    tally.Fault(op + " answered " + std::to_string(r.status) + ": " + r.body.substr(0, 300));
  }

  // Connects the feed and waits for its "hello", so no "turn_finished" of
  // this trial's work is missed; false when the program does not answer.
  bool OpenFeed(HttpClient& c) {
    auto conn = HttpClient::Connect(target.port);
    if (!conn) return false;
    c = std::move(*conn);
    if (!c.Send("GET", "/api/events", {{"Authorization", "Bearer " + target.token}})) return false;
    auto head = c.ReadHead(10s);
    if (!head || head->status != 200) return false;
    // The first event is taken as the greeting whatever it says; only its arrival within ten
    // seconds counts.
    auto first = c.ReadEvent(10s);
    return first.has_value();
  }

  void ReadFeed(HttpClient c) {
    while (!stop) {
      // The short wait lets the loop notice stop about five times a second. Running out of time is
      // normal on a quiet feed, while another error ends the reader.
      auto ev = c.ReadEvent(200ms);
      if (!ev) {
        if (ev.error().Is(base::ErrorKind::kDeadlineExceeded)) continue;
        return;  // the program is gone
      }
      std::string data;
      size_t pos = 0;
      // Collects the payload from the event's "data:" lines and passes over other fields. "data:
      // {" loses six characters and "data:{" five; a last line without a newline runs to the end
      // of the event.
      while (pos < ev->size()) {
        size_t nl = ev->find('\n', pos);
        std::string line = ev->substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? ev->size() : nl + 1;
        if (line.starts_with("data:")) data += line.substr(line.starts_with("data: ") ? 6 : 5);
      }
      json j = json::parse(data, nullptr, false);
      if (!j.is_object() || j.value("type", "") != "turn_finished") continue;
      const std::string turn = j.value("turnId", "");
      if (turn.empty()) continue;
      {
        std::lock_guard lk(ledger.mu);
        // An answer enters the ledger only once its event was read here, so its presence means the
        // program had announced it. A repeated event for the same turn replaces the earlier one.
        ledger.answers[turn] = j;
      }
      Count("answer");
    }
  }

  // A multipart upload of random bytes into the session.
  void Upload(std::mt19937_64& rng, const std::string& session, int w, int n,
              std::vector<std::string>* ids) {
    std::uniform_int_distribution<size_t> sz(1, 256 * 1024);
    std::string bytes(sz(rng), '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    // The boundary must not occur inside the file's bytes, or the body would be split there.
    // Random data of at most 256 KiB has practically no chance of containing this string.
    const std::string b = "crashtrialboundary7f3a";
    std::string body = "--" + b +
                       "\r\nContent-Disposition: form-data; name=\"sessionId\"\r\n\r\n" + session +
                       "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f-" +
                       std::to_string(trial) + "-" + std::to_string(w) + "-" + std::to_string(n) +
                       ".bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" +
                       b + "--\r\n";
    Reply r = Call(target, "POST", "/api/attachments", body, "multipart/form-data; boundary=" + b);
    if (!r.ok) return;
    if (r.status != 200) return Unexpected("upload", r);
    json j = r.JSON();
    const std::string id = j.is_object() ? j.value("id", "") : "";
    if (id.empty()) return Unexpected("upload", r);
    {
      std::lock_guard lk(ledger.mu);
      // Recorded only after the program returned an id. The hash and size stand in for the bytes,
      // which are not kept.
      ledger.attachments[id] = {session, Hash(bytes), bytes.size()};
    }
    Count("upload");
    if (ids) ids->push_back(id);
  }

  // The question's markers choose the fake service's answer.
  std::string Question(std::mt19937_64& rng, int w, int n) {
    std::string q = "q " + std::to_string(trial) + "-" + std::to_string(w) + "-" + std::to_string(n);
    // Values 5 to 7 fall to the default, so three questions in eight get 5 to 84 tokens at an
    // interval of 5 to 29.
    switch (rng() % 8) {
      case 0: return q;  // a few words, 30 ms apart
      case 1: return q + " [think]";
      case 2: return q + " [search]";
      case 3: return q + " [cut]";
      case 4: return q + " [error]";
      default:
        return q + " [tokens:" + std::to_string(5 + rng() % 80) + "][interval:" +
               std::to_string(5 + rng() % 25) + "]";
    }
  }

  void Send(std::mt19937_64& rng, const std::string& session, int w, int n,
            const std::vector<std::string>& attachments) {
    json body = {{"text", Question(rng, w, n)}};
    if (!attachments.empty()) body["attachmentIds"] = attachments;
    Reply r = Call(target, "POST", "/api/sessions/" + session + "/turns", body.dump());
    if (!r.ok) return;
    if (r.status == 409) return;  // an answer is still running in this session
    if (r.status != 200) return Unexpected("send", r);
    json t = r.JSON();
    const std::string id = t.is_object() ? t.value("id", "") : "";
    if (id.empty()) return Unexpected("send", r);
    {
      std::lock_guard lk(ledger.mu);
      ledger.turns[id] = {session, t};
      // Nothing in this class clears running_turn when the answer ends, so it really names the
      // session's latest acknowledged question. A later stop may therefore reach a finished turn.
      ledger.sessions[session].running_turn = id;
    }
    Count("question");
  }

  // Imports a chain of answered questions under a title of its own, the
  // first question sometimes with a file uploaded just before (the import
  // gives the new session its own copy). The session is left alone
  // afterwards, so what the checks find must be the document, whole.
  void Import(std::mt19937_64& rng, const std::vector<std::string>& mine, int w, int n) {
    std::vector<std::string> files;
    // If this upload fails, files stays empty and the import goes ahead without an attachment.
    if (!mine.empty() && rng() % 3 == 0) Upload(rng, mine[rng() % mine.size()], w, n, &files);
    const std::string title = "import " + std::to_string(trial) + "-" + std::to_string(w) + "-" +
                              std::to_string(n);
    const size_t pairs = 3 + rng() % 60;
    json msgs = json::array();
    json parent = nullptr;
    // Each question hangs on the answer before it: u0 has a null parent, a0 has u0, u1 has a0.
    // With 3 to 62 pairs the document holds 6 to 124 messages.
    for (size_t i = 0; i < pairs; ++i) {
      const std::string u = "u" + std::to_string(i), a = "a" + std::to_string(i);
      json q = {{"id", u}, {"role", "user"}, {"parentId", parent}, {"createdAt", 1000 + i},
                {"content", title + " question " + std::to_string(i)}};
      if (i == 0 && !files.empty()) {
        q["files"] = json::array({{{"id", files[0]}, {"name", "attached.bin"},
                                   {"mime", "application/octet-stream"}}});
      }
      msgs.push_back(std::move(q));
      msgs.push_back({{"id", a}, {"role", "assistant"}, {"parentId", u}, {"status", "done"},
                      {"blocks", json::array({{{"type", "text"},
                                               {"text", "answer " + std::to_string(i) + std::string(rng() % 400, '.')}}})}});
      parent = a;
    }
    {
      std::lock_guard lk(ledger.mu);
      // Entered before the request as unacknowledged and without an id, so an import cut off by
      // the kill is still known by its title. The entry is replaced once the program returns the
      // id.
      ledger.imports[title] = {pairs, "", false};
    }
    Reply r = Call(target, "POST", "/api/sessions/import", json{{"title", title}, {"messages", msgs}}.dump());
    if (!r.ok) return;
    json j = r.JSON();
    // Another status, a body that isn't an object and a missing session all end as an empty id, so
    // one test below covers them.
    const std::string id = r.status == 200 && j.is_object() && j["session"].is_object()
                               ? j["session"].value("id", "")
                               : "";
    if (id.empty()) return Unexpected("import", r);
    {
      std::lock_guard lk(ledger.mu);
      ledger.imports[title] = {pairs, id, true};
    }
    Count("import");
  }

  void Work(int w) {
    // The same seed, trial and worker give the same random stream, and neighbouring workers start
    // from seeds 7919 apart. The course of a run still depends on the replies and on when stop is
    // set.
    std::mt19937_64 rng(seed * 1000003 + static_cast<uint64_t>(w) * 7919 + trial);
    std::vector<std::string> mine;
    {
      std::lock_guard lk(ledger.mu);
      for (const auto& [id, s] : ledger.sessions) {
        // Takes up the sessions this worker number already has in the ledger, which keeps each
        // session with one worker. Those with an unsettled delete are left out, since they may or
        // may not exist.
        if (s.worker == w && !s.deleted && !s.maybe_deleted) mine.push_back(id);
      }
    }
    // stop is looked at once per round, so an operation under way runs to its end. n grows even
    // after a failed round, which keeps the titles made from it distinct within a worker.
    for (int n = 0; !stop; ++n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
      const int roll = static_cast<int>(rng() % 100);
      // The roll gives 12% creates, 38% questions, 16% uploads, 10% renames, 8% deletes, 8% stops,
      // 4% imports and 4% settings. A worker without sessions must create one first, because the
      // choice below divides by mine.size().
      if (mine.empty() || roll < 12) {
        const std::string title = "s-" + std::to_string(trial) + "-" + std::to_string(w) + "-" +
                                  std::to_string(n);
        Reply r = Call(target, "POST", "/api/sessions", json{{"title", title}}.dump());
        if (!r.ok) continue;
        if (r.status != 200) {
          Unexpected("create", r);
          continue;
        }
        json j = r.JSON();
        const std::string id = j.is_object() ? j.value("id", "") : "";
        if (id.empty()) {
          Unexpected("create", r);
          continue;
        }
        {
          std::lock_guard lk(ledger.mu);
          SessionRec rec;
          rec.worker = w;
          rec.title = title;
          ledger.sessions[id] = rec;
        }
        mine.push_back(id);
        Count("session");
        continue;
      }
      // A copy, not a reference: the delete branch erases this value from mine, and a reference
      // into the vector would change while it is being compared.
      const std::string s = mine[rng() % mine.size()];
      if (roll < 50) {
        Send(rng, s, w, n, {});
      } else if (roll < 66) {
        std::vector<std::string> ids;
        Upload(rng, s, w, n, &ids);
        if (!ids.empty() && rng() % 2 == 0) Send(rng, s, w, n, ids);
      } else if (roll < 76) {
        if (!target.renames) continue;
        const std::string title = "renamed " + std::to_string(trial) + "-" + std::to_string(n) +
                                  " \u4f1a\u8bdd";
        {
          std::lock_guard lk(ledger.mu);
          // Noted before the request, because a kill in between leaves either title possible. If
          // "s-1-0-4" gets an unanswered rename, title keeps "s-1-0-4" and maybe_titles holds the
          // new one; a 200 settles it and empties the set.
          ledger.sessions[s].maybe_titles.insert(title);
        }
        Reply r = Call(target, "PATCH", "/api/sessions/" + s, json{{"title", title}}.dump());
        if (!r.ok) continue;
        if (r.status != 200) {
          Unexpected("rename", r);
          continue;
        }
        {
          std::lock_guard lk(ledger.mu);
          auto& rec = ledger.sessions[s];
          rec.title = title;
          rec.maybe_titles.clear();
        }
        Count("rename");
      } else if (roll < 84) {
        {
          std::lock_guard lk(ledger.mu);
          // Set before the request so that, without a reply, the checks demand neither that the
          // session exists nor that it is gone. Only a 200 sets deleted, after which CheckService
          // requires the service to have dropped it too.
          ledger.sessions[s].maybe_deleted = true;
        }
        Reply r = Call(target, "DELETE", "/api/sessions/" + s);
        if (!r.ok) continue;
        if (r.status != 200) {
          Unexpected("delete", r);
          continue;
        }
        {
          std::lock_guard lk(ledger.mu);
          ledger.sessions[s].deleted = true;
        }
        std::erase(mine, s);
        Count("delete");
      } else if (roll < 92) {
        std::string turn;
        {
          std::lock_guard lk(ledger.mu);
          // Copied out so the lock isn't held during the request, which would block the feed
          // reader and the other workers.
          turn = ledger.sessions[s].running_turn;
        }
        if (turn.empty()) continue;
        Reply r = Call(target, "POST", "/api/sessions/" + s + "/turns/" + turn + "/stop");
        if (!r.ok) continue;
        // 404 is accepted because the answer may have finished before the stop arrived.
        if (r.status != 200 && r.status != 404) Unexpected("stop", r);
        if (r.status == 200) Count("stop");
      } else if (roll < 96) {
        Import(rng, mine, w, n);
      } else if (w == 0) {
        const std::string model = "model-" + std::to_string(trial) + "-" + std::to_string(n);
        {
          std::lock_guard lk(ledger.mu);
          ledger.maybe_models.insert(model);
        }
        Reply r = Call(target, "PUT", "/api/settings",
                       json{{"model", model}, {"thinking", rng() % 2 == 0}}.dump());
        if (!r.ok) continue;
        if (r.status != 200) {
          Unexpected("settings", r);
          continue;
        }
        {
          std::lock_guard lk(ledger.mu);
          ledger.model = model;
          ledger.maybe_models.clear();
        }
        Count("settings");
      }
    }
  }
};

Workload::Workload(const Target& t, Ledger& ledger, Tally& tally, std::mutex& tally_mu,
                   uint64_t seed, int trial)
    : impl_(new Impl(t, ledger, tally, tally_mu, seed, trial)) {}

void Workload::Start(int workers) {
  HttpClient feed;
  // The feed must be open before the first worker starts, or an early answer could go unrecorded.
  // If it fails, the workers run all the same and the trial carries a fault.
  if (impl_->OpenFeed(feed)) {
    impl_->threads.emplace_back([this, f = std::move(feed)]() mutable { impl_->ReadFeed(std::move(f)); });
  } else {
    std::lock_guard lk(impl_->tally_mu);
    impl_->tally.Fault("the event feed did not open");
  }
  for (int w = 0; w < workers; ++w) impl_->threads.emplace_back([this, w] { impl_->Work(w); });
}

// Waits for requests in flight, which can take up to their 30-second limit. Clearing the list
// makes a second call harmless, as when the destructor follows an explicit Stop.
void Workload::Stop() {
  impl_->stop = true;
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
}

Workload::~Workload() {
  // The threads use impl_, so they must be joined before it is deleted.
  Stop();
  delete impl_;
}

}  // namespace testsupport::crash
