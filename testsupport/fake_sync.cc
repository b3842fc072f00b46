/*
 * Plays a sync service in memory for client tests: logins and tokens, sessions with turns,
 * attachment transfers and event streams, with failures on demand. Handle takes an action call
 * through the log, holds, latency, faults and the token check to Login, RefreshLocked or Apply,
 * and sends the JSON they return. Apply also queues events, which ServeStream writes to the other
 * devices. With relay_ set, calls go to the Relay functions instead. Tests and handlers share the
 * state under mu_, and every wait is on cv_, so a change that a waiter looks for must notify it.
 */
#include "testsupport/fake_sync.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>

#include "core/httpx/multipart.h"
#include "core/httpx/server.h"
#include "core/model/id.h"

namespace testsupport {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Room for a 64 MiB attachment inside a multipart form.
constexpr size_t kBodyLimit = (64u << 20) + (1u << 20);

// The service's clock, as the real one reads it (tests may move it).
int64_t NowMS() { return model::NowMS(); }

// Null data leaves the field out: Ok() gives {"success":true}, whereas Ok(json::object()) carries
// an empty data object.
json Ok(json data = nullptr) {
  json j = {{"success", true}};
  if (!data.is_null()) j["data"] = std::move(data);
  return j;
}

// Without a message the code doubles as the error text, so Refuse("Unauthorized") has
// "Unauthorized" in both fields.
json Refuse(const std::string& code, const std::string& message = "") {
  return {{"success", false}, {"errCode", code}, {"error", message.empty() ? code : message}};
}

void Send(httpx::ResponseWriter& w, int status, const std::string& type, const std::string& body) {
  w.header().Set("Content-Type", type);
  w.WriteHeader(status);
  w.Write(body);
}

// Promises more than is sent, so the client sees the connection break.
void Break(httpx::ResponseWriter& w, const std::string& partial) {
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Content-Length", std::to_string(partial.size() + 4096));
  w.WriteHeader(200);
  w.Write(partial);
  w.Flush();
}

// A missing key, a value of another type and an empty string all come back as "", so a caller that
// must tell them apart has to look at the JSON itself, as Login does with "phone".
std::string Str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// A turn is open while its answer is missing or null; an empty object already counts as an answer.
bool HasOpenTurn(const std::vector<json>& turns) {
  for (const auto& t : turns) {
    if (!t.contains("answer") || t["answer"].is_null()) return true;
  }
  return false;
}

}  // namespace

// ---- faults ----

SyncFault SyncFault::Error(std::string code, std::string message, int status) {
  SyncFault f;
  f.kind = Kind::kError;
  f.code = std::move(code);
  f.message = std::move(message);
  f.status = status;
  return f;
}
// The reply goes out exactly as given, so a test can send bodies that are not the service's JSON
// envelope. The action is not applied.
SyncFault SyncFault::Raw(int status, std::string content_type, std::string body) {
  SyncFault f;
  f.kind = Kind::kRaw;
  f.status = status;
  f.content_type = std::move(content_type);
  f.body = std::move(body);
  return f;
}
SyncFault SyncFault::Delay(int ms) {
  SyncFault f;
  f.kind = Kind::kDelay;
  f.delay_ms = ms;
  return f;
}
// The connection breaks after the headers and the action is not applied, unlike LostReply, where
// the state has changed but the client cannot know it.
SyncFault SyncFault::Reset() {
  SyncFault f;
  f.kind = Kind::kReset;
  return f;
}
SyncFault SyncFault::LostReply() {
  SyncFault f;
  f.kind = Kind::kLostReply;
  return f;
}
// The action is applied and about half of its reply is sent before the connection breaks.
SyncFault SyncFault::Cut() {
  SyncFault f;
  f.kind = Kind::kCut;
  return f;
}
// hops is the number of redirects the client follows in all. With hops 3 the fault itself points
// to /hop/2, which leads to /hop/1 and then /hop/0, where the request is served. An empty origin
// gives a Location without a host.
SyncFault SyncFault::Redirect(int status, int hops, std::string origin) {
  SyncFault f;
  f.kind = Kind::kRedirect;
  f.status = status;
  f.hops = hops;
  f.origin = std::move(origin);
  return f;
}

SyncFault SyncFault::Endless() {
  SyncFault f;
  f.kind = Kind::kEndless;
  return f;
}
// Borrows two fields of other faults: hops holds the number of bytes and delay_ms the pause before
// each. Trickle(10, 100) takes about one second.
SyncFault SyncFault::Trickle(int bytes, int every_ms) {
  SyncFault f;
  f.kind = Kind::kTrickle;
  f.hops = bytes;
  f.delay_ms = every_ms;
  return f;
}

// Exceptions are off, so a malformed body gives a discarded value instead of throwing; comments in
// the JSON are skipped.
json SyncRequest::JSON() const { return json::parse(body, nullptr, false, true); }

// ---- life ----

FakeSync::FakeSync() {
  account_items_ = json::array({{{"name", "Plan"}, {"value", "Free"}},
                                {{"name", "Storage"},
                                 {"value", "1 GB"},
                                 {"action", {{"text", "Upgrade"}, {"url", "https://example.com/upgrade"}}}}});
}

FakeSync::~FakeSync() { Stop(); }

std::string FakeSync::Start(std::string base_path) {
  server_ = std::make_unique<httpx::Server>(
      [this](httpx::Request& req, httpx::ResponseWriter& w) { Handle(req, w); });
  auto port = server_->Listen("127.0.0.1", 0);
  if (!port) {
    std::fprintf(stderr, "fake sync: %s\n", port.error().Text().c_str());
    std::abort();
  }
  port_ = *port;
  while (!base_path.empty() && base_path.back() == '/') base_path.pop_back();
  // Kept without trailing slashes because Handle matches base_path_ + "/": "/sync/" is stored as
  // "/sync" and "/" as the empty string.
  base_path_ = base_path;
  base_url_ = origin() + base_path_;
  {
    std::lock_guard lk(mu_);
    // The flag decides, not an empty id, so a test may set an empty one before Start; Login then
    // leaves serverId out of its answer.
    if (!server_id_set_) server_id_ = "fake-" + std::to_string(port_);
  }
  // Serving starts last, since handlers read base_path_ without the lock and must find it in its
  // final form.
  server_->Start();
  return base_url_;
}

// The flags come before the shutdown: held calls wait for stopping_ and streams for closed, so
// both can leave their handlers by the time the servers go down.
void FakeSync::Stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (auto& s : streams_) s->closed = true;
    cv_.notify_all();
  }
  // Called without mu_, because the handlers that are still running need that lock to wake up and
  // finish.
  if (server_) server_->Shutdown(0ms);
  if (storage_) storage_->Shutdown(0ms);
}

std::string FakeSync::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Binding to port 0 makes the system pick a free port, which is read back before the socket is
// closed. The socket never listens.
std::string FakeSync::RefusingURL() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);  // nothing listens there now
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// ---- settings ----

void FakeSync::SetPassword(std::string password) {
  std::lock_guard lk(mu_);
  password_ = std::move(password);
}
std::string FakeSync::password() const {
  std::lock_guard lk(mu_);
  return password_;
}
void FakeSync::AddAccount(std::string phone, std::string password) {
  std::lock_guard lk(mu_);
  accounts_[std::move(phone)] = std::move(password);
}
void FakeSync::SetServerID(std::string id) {
  std::lock_guard lk(mu_);
  server_id_ = std::move(id);
  server_id_set_ = true;
}
// Applies to tokens issued from now on; those already handed out keep the expiry stored with them.
void FakeSync::SetAccessLifetime(int64_t seconds) {
  std::lock_guard lk(mu_);
  lifetime_s_ = seconds;
}
// With omit set, a refresh answers with an access token alone and the refresh token that was used
// stays good, instead of being replaced.
void FakeSync::SetRefreshOmitsToken(bool omit) {
  std::lock_guard lk(mu_);
  omit_refresh_ = omit;
}
// The HTTP status for a rejected access token, expired or unknown, and for a refused refresh. A
// failed login is still answered with 200 and success false.
void FakeSync::SetAuthErrorStatus(int status) {
  std::lock_guard lk(mu_);
  auth_status_ = status;
}
void FakeSync::ExpireAccessTokens() {
  std::lock_guard lk(mu_);
  // The tokens are dated one millisecond back, not erased, so that Authenticate reports
  // TokenExpired; an erased token would be Unauthorized. Refresh tokens are left alone.
  for (auto& [tok, a] : access_) a.expiresAt = NowMS() - 1;
}
void FakeSync::SetAccountItems(json items) {
  std::lock_guard lk(mu_);
  account_items_ = std::move(items);
}

// Faults for an action wait in a queue, and the front one serves the given number of calls before
// the next has its turn. With times of 0 or less it stays in front until ClearFaults. Blob
// transfers take theirs under the names "blob.put" and "blob.get".
void FakeSync::Inject(const std::string& action, SyncFault fault, int times) {
  std::lock_guard lk(mu_);
  faults_[action].emplace_back(std::move(fault), times);
}
void FakeSync::ClearFaults() {
  std::lock_guard lk(mu_);
  faults_.clear();
}
// Stops calls of the action before they are applied, whereas HoldReply stops them after the state
// has changed but before the answer goes out. Release ends both.
void FakeSync::Hold(const std::string& action) {
  std::lock_guard lk(mu_);
  held_actions_.insert(action);
}
void FakeSync::Release(const std::string& action) {
  std::lock_guard lk(mu_);
  held_actions_.erase(action);
  held_replies_.erase(action);
  cv_.notify_all();
}
void FakeSync::HoldReply(const std::string& action) {
  std::lock_guard lk(mu_);
  held_replies_.insert(action);
}
// Waits until n calls of the action are held at the same time. Both kinds of hold count in
// holding_, so the result does not tell which one stopped them. False means the timeout passed
// first.
bool FakeSync::WaitHeld(const std::string& action, int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    auto it = holding_.find(action);
    return it != holding_.end() && it->second >= n;
  });
}
std::vector<SyncRequest> FakeSync::Requests() const {
  std::lock_guard lk(mu_);
  return log_;
}
// Hops, downloads and transfers are logged with an empty action, so they do not turn up under an
// action's name.
std::vector<SyncRequest> FakeSync::Requests(const std::string& action) const {
  std::lock_guard lk(mu_);
  std::vector<SyncRequest> out;
  for (const auto& r : log_) {
    if (r.action == action) out.push_back(r);
  }
  return out;
}
int FakeSync::Count(const std::string& action) const { return static_cast<int>(Requests(action).size()); }
// Works without polling because each place that adds to log_ also notifies cv_. Calls made before
// the wait count as well.
bool FakeSync::WaitForCalls(const std::string& action, int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    int c = 0;
    for (const auto& r : log_) c += r.action == action;
    return c >= n;
  });
}

// ---- devices, seeding, state ----

std::string FakeSync::AddDevice(std::string name, std::string platform, std::string phone) {
  if (relay_) return RelayAddDevice(name, platform);
  std::lock_guard lk(mu_);
  // One counter numbers devices, tokens and stored objects, so the ids made from it cannot
  // collide. The device gets no tokens here; a test acts for it through Act.
  std::string id = "dev-" + std::to_string(next_token_++);
  devices_[id] = Device{id, std::move(name), std::move(platform), std::move(phone), NowMS(), false};
  return id;
}

// Runs an action as the given device directly, without token check, log entry, fault or latency.
// The other devices' streams still get its events.
json FakeSync::Act(const std::string& deviceID, const std::string& action, const json& request) {
  if (relay_) return RelayAct(deviceID, action, request);
  std::lock_guard lk(mu_);
  return Apply(deviceID, action, request);
}

std::vector<std::string> FakeSync::Seed(int n, int m, const std::string& owner) {
  if (relay_) return RelaySeed(n, m, owner);
  std::lock_guard lk(mu_);
  std::vector<std::string> ids;
  // The start lies n*m seconds back while the turns are only 1 ms apart, so the seeded times are
  // in the past. For n=2 and m=3 it is 6000 ms ago and the last turn falls at base + 5. The cast
  // keeps the product from overflowing int.
  const int64_t base = NowMS() - int64_t(n) * m * 1000;
  for (int i = 0; i < n; ++i) {
    char id[32];
    // Ids depend on the index alone, so seeding again replaces the sessions of the earlier call
    // that have the same indexes.
    std::snprintf(id, sizeof id, "seed%022d", i);
    Sess s;
    s.session = {{"id", id},
                 {"title", "Seeded " + std::to_string(i)},
                 {"ownerDeviceId", owner},
                 {"createdAt", base + i},
                 {"updatedAt", base + i}};
    std::string parent = "0";
    for (int k = 0; k < m; ++k) {
      char tid[40];
      std::snprintf(tid, sizeof tid, "t%05d%020d", i, k);
      const int64_t at = base + int64_t(i) * m + k;
      s.turns.push_back({{"id", tid},
                         {"parentTurnId", parent},
                         {"q", {{"text", "question " + std::to_string(k)}}},
                         {"createdAt", at},
                         {"answer",
                          {{"content", json::array({{{"type", "text"}, {"text", "answer " + std::to_string(k)}}})},
                           {"status", "done"},
                           {"createdAt", at},
                           {"finishedAt", at}}}});
      // Each turn hangs on the one before it, which makes the session a single chain starting at
      // "0".
      parent = tid;
    }
    sessions_[id] = std::move(s);
    ids.push_back(id);
  }
  return ids;
}

// A deleted session is still returned, with a deletedAt above 0; null means the id was never used.
json FakeSync::Session(const std::string& id) const {
  if (relay_) return RelaySession(id);
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  return {{"session", it->second.session}, {"turns", it->second.turns}, {"deletedAt", it->second.deletedAt}};
}

// Unlike the devices.list action, this shows revoked devices and those of every account.
json FakeSync::Devices() const {
  std::lock_guard lk(mu_);
  json out = json::array();
  for (const auto& [id, d] : devices_) {
    out.push_back({{"deviceId", id}, {"name", d.name}, {"platform", d.platform}, {"revoked", d.revoked},
                   {"account", d.account}});
  }
  return out;
}

std::vector<std::string> FakeSync::SessionIDs() const {
  if (relay_) return RelaySessionIDs();
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [id, s] : sessions_) out.push_back(id);
  return out;
}

// Leaves each turn open, so that sessions.list reports hasOpenTurn and a claim by another device
// needs force. No event is sent and updatedAt does not change.
void FakeSync::StripAnswers() {
  std::lock_guard lk(mu_);
  for (auto& [id, s] : sessions_) {
    for (auto& t : s.turns) t.erase("answer");
  }
}

// Delays actions before they are applied; "stream" and the blob routes are not slowed.
void FakeSync::SetLatency(int ms) {
  std::lock_guard lk(mu_);
  latency_ms_ = ms;
}

// Login clears a device's old refresh tokens and a refresh replaces the one it used, so there is
// at most one to find. Empty when the device has none.
std::string FakeSync::RefreshTokenOf(const std::string& deviceID) const {
  std::lock_guard lk(mu_);
  for (const auto& [tok, dev] : refresh_) {
    if (dev == deviceID) return tok;
  }
  return "";
}

// ---- streams ----

void FakeSync::EmitEvent(const json& event, const std::string& exceptDevice) {
  std::lock_guard lk(mu_);
  EmitLocked(event, exceptDevice);
}

// The caller must hold mu_. The frame is only queued here; each ServeStream loop writes its own
// queue.
void FakeSync::EmitLocked(const json& event, const std::string& exceptDevice) {
  json ev = event;
  // An event that brings its own serverId keeps it, so a test can make it look like another
  // server's.
  if (!ev.contains("serverId")) ev["serverId"] = server_id_;
  const std::string frame = "data: " + Ok(ev).dump() + "\n\n";
  for (auto& s : streams_) {
    // Apply passes the acting device, which therefore gets no event for its own change. An empty
    // name leaves nobody out.
    if (!exceptDevice.empty() && s->device == exceptDevice) continue;
    s->queue.push_back(frame);
  }
  cv_.notify_all();
}

// The bytes are queued without framing, so a test can send comments, broken JSON or half an event.
void FakeSync::EmitRaw(const std::string& bytes) {
  std::lock_guard lk(mu_);
  for (auto& s : streams_) s->queue.push_back(bytes);
  cv_.notify_all();
}

// Frames still queued are dropped, because ServeStream looks at closed before it takes the queue.
// Streams opened later are not affected.
void FakeSync::CloseStreams() {
  std::lock_guard lk(mu_);
  for (auto& s : streams_) s->closed = true;
  cv_.notify_all();
}

// A stream counts from just before its headers are sent until its handler has removed it.
int FakeSync::OpenStreams() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(streams_.size());
}

// ---- handling ----

bool FakeSync::Sleep(const base::Context& ctx, int ms) {
  // True means the full time passed and the caller may go on; false means the request ended, and
  // the caller stops without sending more.
  if (ms <= 0) return !ctx.Done();
  return !ctx.WaitFor(std::chrono::milliseconds(ms));
}

// Gives the device with an empty code, or an empty device with the code to refuse with. The caller
// must hold mu_, since it reads the token and device maps and updates lastSeen.
std::pair<std::string, std::string> FakeSync::Authenticate(const httpx::Request& req) {
  std::string h = req.headers.Get("Authorization");
  if (!h.starts_with("Bearer ")) return {"", "Unauthorized"};
  auto it = access_.find(h.substr(7));
  if (it == access_.end()) return {"", "Unauthorized"};
  auto d = devices_.find(it->second.device);
  // Revocation is tested before expiry, so a revoked device gets Unauthorized even with an old
  // token. TokenExpired is left for the case that a refresh can cure.
  if (d == devices_.end() || d->second.revoked) return {"", "Unauthorized"};
  if (it->second.expiresAt <= NowMS()) return {"", "TokenExpired"};
  d->second.lastSeen = NowMS();
  return {it->second.device, ""};
}

// The order of the steps is what tests rely on: a call is logged and takes its fault on arrival,
// may then be held and delayed, and is answered or applied after that. Paths that match no route
// get a 404 and, unless they came by a hop, no log entry.
void FakeSync::Handle(httpx::Request& req, httpx::ResponseWriter& w) {
  auto body = httpx::ReadAll(*req.body, kBodyLimit);
  std::string path = req.path;
  // Redirect chains: /hop/<k>/v1/<action> leads on to hop k-1, hop 0 serves.
  if (path.starts_with("/hop/")) {
    // For "/hop/2/v1/sessions.list" the slash is at 6, so k is 2 and rest is "/v1/sessions.list".
    // Without a second slash the remainder is read as the number and rest is "/".
    size_t slash = path.find('/', 5);
    int k = std::atoi(path.substr(5, slash - 5).c_str());
    std::string rest = slash == std::string::npos ? "/" : path.substr(slash);
    {
      std::lock_guard lk(mu_);
      // Hops are logged without an action. Hop 0 goes on below and is logged again under its
      // action, so Count sees one call for the whole chain.
      log_.push_back({req.method, req.path, "", req.headers, body.value_or(""), });
      cv_.notify_all();
    }
    if (k > 0) {
      w.header().Set("Location", "/hop/" + std::to_string(k - 1) + rest);
      return Send(w, 307, "text/plain", "");
    }
    // The hop URLs leave out the base path, so it is put back for the check that follows.
    path = base_path_ + rest;
  }
  if (!path.starts_with(base_path_ + "/")) return Send(w, 404, "text/plain", "not found");
  path = path.substr(base_path_.size());

  // In relay mode, requests other than plain POST actions are passed on here. They skip the holds,
  // the latency and the faults by action name; RelayBlobFault is the one place that can interfere.
  if (relay_ && (req.method != "POST" || !path.starts_with("/v1/") || path.starts_with("/v1/transfer/"))) {
    {
      std::lock_guard lk(mu_);
      log_.push_back({req.method, req.path, "", req.headers, body.value_or("")});
      cv_.notify_all();
    }
    if (RelayBlobFault(req, w)) return;
    return SendRelayed(w, RelayCall(req, path, body.value_or("")));
  }
  if (path.starts_with("/blob/")) return ServeBlob(req, w, body.value_or(""));
  if (path.starts_with("/dl/")) {
    // A download URL of the service that sends the client on to storage.
    std::lock_guard lk(mu_);
    log_.push_back({req.method, req.path, "", req.headers, ""});
    cv_.notify_all();
    // Dropping "/dl/" leaves the object key. The storage server must be running by now, which
    // SetTransfer sees to when it turns redirects on.
    w.header().Set("Location", storage_origin() + "/blob/" + path.substr(4));
    return Send(w, 302, "text/plain", "");
  }
  if (!path.starts_with("/v1/") || req.method != "POST") return Send(w, 404, "text/plain", "not found");
  const std::string action = path.substr(4);

  SyncFault fault;
  bool faulted = false;
  {
    std::unique_lock lk(mu_);
    log_.push_back({req.method, req.path, action, req.headers, body.value_or("")});
    cv_.notify_all();
    // Taken before the hold, so faults go to calls in order of arrival, whatever order they are
    // released in.
    if (auto f = TakeFaultLocked(action)) {
      fault = std::move(*f);
      faulted = true;
    }
    if (held_actions_.contains(action)) {
      ++holding_[action];
      cv_.notify_all();
      // cv_ knows nothing of the request's context, so a client that leaves must be turned into a
      // notification. Taking the lock first keeps it from falling between the waiter's test and
      // its sleep, where it would be lost.
      auto reg = req.ctx.OnDone([this] {
        std::lock_guard l2(mu_);
        cv_.notify_all();
      });
      cv_.wait(lk, [&] { return !held_actions_.contains(action) || stopping_ || req.ctx.Done(); });
      --holding_[action];
      // The call ends with no reply and without having been applied, though its fault is used up.
      if (req.ctx.Done() || stopping_) return;
    }
  }
  if (!body) return Send(w, 400, "text/plain", "bad body");
  if (action != "stream") {
    int latency = 0;
    {
      std::lock_guard lk(mu_);
      latency = latency_ms_;
    }
    if (latency > 0 && !Sleep(req.ctx, latency)) return;
  }

  if (faulted) {
    // After a delay the call goes on as usual. Errors, raw replies, resets, redirects and the slow
    // or endless bodies end in SendFault, so the action is not applied.
    if (fault.kind == SyncFault::Kind::kDelay) {
      if (!Sleep(req.ctx, fault.delay_ms)) return;
    } else if (SendFault(req, w, fault, path)) {
      return;
    }
    // A lost or cut reply: the action is applied below, then the reply lost.
  }

  // An empty body stands for {}, so actions without arguments can be posted bare.
  json reqBody = body->empty() ? json::object() : json::parse(*body, nullptr, false);
  if (reqBody.is_discarded() || !reqBody.is_object()) {
    return Send(w, 400, "application/json", Refuse("BadRequest", "body is not a JSON object").dump());
  }

  if (action == "stream" && relay_) return RelayStream(req, w, path, *body);
  if (action == "stream") {
    std::string device;
    {
      std::lock_guard lk(mu_);
      auto [dev, code] = Authenticate(req);
      if (!code.empty()) return Send(w, auth_status_, "application/json", Refuse(code).dump());
      // The name is copied out so that the lock is gone before ServeStream, which takes mu_ itself
      // and runs as long as the stream is open.
      device = dev;
    }
    return ServeStream(req, w, device);
  }

  json answer;
  int status = 200;
  Relayed relayed;
  if (relay_) {
    relayed = RelayCall(req, path, *body);
  } else {
    // One lock covers the token check and the action, so actions run one after another and their
    // events are queued in the order of the changes.
    std::lock_guard lk(mu_);
    if (action == "auth.login") {
      answer = Login(reqBody);
    } else if (action == "auth.refresh") {
      answer = RefreshLocked(reqBody);
      // Refusals from Login and Apply travel with status 200 and success false; only token
      // failures change the HTTP status.
      if (Str(answer, "errCode") == "Unauthorized") status = auth_status_;
    } else {
      auto [dev, code] = Authenticate(req);
      if (!code.empty()) {
        answer = Refuse(code, code == "TokenExpired" ? "access token expired" : "invalid token");
        status = auth_status_;
      } else {
        answer = Apply(dev, action, reqBody);
      }
    }
  }
  {
    std::unique_lock lk(mu_);
    // The state has already changed at this point. If the client gives up during the hold, the
    // action stays applied without an answer.
    if (held_replies_.contains(action)) {
      ++holding_[action];
      cv_.notify_all();
      auto reg = req.ctx.OnDone([this] {
        std::lock_guard l2(mu_);
        cv_.notify_all();
      });
      cv_.wait(lk, [&] { return !held_replies_.contains(action) || stopping_ || req.ctx.Done(); });
      --holding_[action];
      if (req.ctx.Done() || stopping_) return;
    }
  }
  if (faulted && fault.kind == SyncFault::Kind::kLostReply) return Break(w, "");
  if (faulted && fault.kind == SyncFault::Kind::kCut) {
    std::string s = relay_ ? relayed.body : answer.dump();
    // A reply of {"success":true} has 16 bytes, of which 8 are sent. Break always uses status 200,
    // whatever the action's own status was.
    return Break(w, s.substr(0, s.size() / 2));
  }
  if (relay_) return SendRelayed(w, relayed);
  Send(w, status, "application/json", answer.dump());
}

void FakeSync::ServeStream(httpx::Request& req, httpx::ResponseWriter& w, const std::string& device) {
  auto st = std::make_shared<Stream>();
  st->device = device;
  {
    std::lock_guard lk(mu_);
    // The greeting is queued under the same lock that registers the stream, so no event can get in
    // front of it.
    st->queue.push_back("data: " + Ok({{"type", "hello"}, {"protocol", 1}, {"serverId", server_id_}}).dump() +
                        "\n\n");
    streams_.push_back(st);
  }
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  // Wakes the loop below when the client leaves, as no event may come to do it.
  auto reg = req.ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  while (true) {
    std::deque<std::string> out;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !st->queue.empty() || st->closed || req.ctx.Done(); });
      if (st->closed || req.ctx.Done()) break;
      // Taking the whole queue at once lets the writes run without the lock, so a slow client does
      // not block EmitLocked or other calls.
      out.swap(st->queue);
    }
    for (auto& f : out) w.Write(f);
    // A failed flush means the client is gone; this ends the loop without waiting for another
    // event.
    if (!w.Flush()) break;
  }
  std::lock_guard lk(mu_);
  std::erase(streams_, st);
}

namespace {

// Feeds a string to the multipart reader, returning 0 at its end. It keeps a reference, so the
// string must outlive it.
class StringReader final : public base::Reader {
 public:
  explicit StringReader(const std::string& s) : s_(s) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, s_.size() - at_);
    std::copy_n(s_.data() + at_, k, buf);
    at_ += k;
    return k;
  }

 private:
  const std::string& s_;
  size_t at_ = 0;
};

// The bytes of the part "file" of a multipart form; nullopt when the form
// cannot be read or has none.
std::optional<std::string> FormFile(const std::string& contentType, const std::string& body) {
  auto boundary = httpx::FormDataBoundary(contentType);
  if (!boundary) return std::nullopt;
  StringReader r(body);
  httpx::MultipartReader form(r, *boundary);
  std::optional<std::string> file;
  for (;;) {
    auto next = form.NextPart();
    if (!next) return std::nullopt;
    // A null part marks the end of the form. The file is returned only here, so a form that breaks
    // off after the file part still counts as unreadable.
    if (*next == nullptr) return file;
    std::string bytes;
    char buf[64 * 1024];
    for (;;) {
      auto n = (*next)->Read(buf, sizeof buf);
      if (!n) return std::nullopt;
      if (*n == 0) break;
      bytes.append(buf, *n);
    }
    // The first part named "file" wins; later ones are read through and ignored.
    if ((*next)->name() == "file" && !file) file = std::move(bytes);
  }
}

// The digest is in lower case, 64 digits long, and finishUpload compares it as text, so an
// announced digest in upper case does not match.
std::string Sha256Hex(const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 15];
  }
  return hex;
}

// A name as a query component: unreserved bytes stay, a space is "+".
std::string QueryEscape(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // Bytes above 0x7f would be negative in a signed char, which isalnum does not allow and which
    // would spoil the shift below. "a b/é" in UTF-8 becomes "a+b%2F%C3%A9".
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += ch;
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

void FakeSync::HandleStorage(httpx::Request& req, httpx::ResponseWriter& w) {
  auto body = httpx::ReadAll(*req.body, kBodyLimit);
  if (!req.path.starts_with("/blob/")) {
    std::lock_guard lk(mu_);
    // The last field marks the entry as received by the storage server. Blob paths are not logged
    // here because ServeBlob does it.
    log_.push_back({req.method, req.path, "", req.headers, body.value_or(""), true});
    cv_.notify_all();
    return Send(w, 404, "text/plain", "not found");
  }
  ServeBlob(req, w, body.value_or(""), /*storage=*/true);
}

// Serves uploads and downloads for both servers; storage says which one received the request and
// only affects the log.
void FakeSync::ServeBlob(httpx::Request& req, httpx::ResponseWriter& w, const std::string& body,
                         bool storage) {
  const std::string key = req.path.substr(req.path.find("/blob/") + 6);
  // A POST with a JSON body is a download that carries the instruction's body.
  const bool put = req.method == "PUT" ||
                   (req.method == "POST" &&
                    !req.headers.Get("Content-Type").starts_with("application/json"));
  SyncFault fault;
  bool faulted = false;
  std::string bytes, name, mime;
  bool found = false;
  {
    std::lock_guard lk(mu_);
    log_.push_back({req.method, req.path, "", req.headers, body, storage});
    cv_.notify_all();
    if (auto f = TakeFaultLocked(put ? "blob.put" : "blob.get")) {
      fault = std::move(*f);
      faulted = true;
    }
    if (!faulted && put) {
      if (req.headers.Get("Content-Type").starts_with("multipart/form-data")) {
        auto file = FormFile(req.headers.Get("Content-Type"), body);
        if (!file) return Send(w, 400, "text/plain", "bad form");
        // Of a form just the file part is kept, otherwise the body as it came. The bytes count as
        // an attachment only after attachments.finishUpload.
        blobs_[key] = std::move(*file);
      } else {
        blobs_[key] = body;
      }
      return Send(w, 200, "application/json", "{}");
    }
    if (auto it = blobs_.find(key); it != blobs_.end()) {
      found = true;
      bytes = it->second;  // copied, so the lock is not held while sending
      // Objects are stored by key and names by attachment id, so the matching attachment is
      // searched for. An upload that was not finished has none and is served without the two
      // headers.
      for (const auto& [id, a] : attachments_) {
        if (Str(a, "objectKey") == key) {
          name = dl_name_ ? *dl_name_ : QueryEscape(Str(a, "name"));
          mime = dl_mime_ ? *dl_mime_ : QueryEscape(Str(a, "mime"));
        }
      }
    }
  }
  // A faulted upload stores nothing under its key, so a later finishUpload for a new key answers
  // UploadNotFound.
  if (faulted) {
    if (SendFault(req, w, fault, req.path.substr(req.path.find("/blob/")))) return;
    // A delay, lost or cut reply on a transfer: an upload is acknowledged
    // without keeping the bytes, a download served.
    if (put) return Send(w, 200, "application/json", "{}");
  }
  if (!found) return Send(w, 404, "text/plain", "no such object");
  if (!name.empty()) w.header().Set("X-Attachment-Name", name);
  if (!mime.empty()) w.header().Set("X-Attachment-Mime", mime);
  Send(w, 200, "application/octet-stream", bytes);
}

std::optional<SyncFault> FakeSync::TakeFaultLocked(const std::string& action) {
  auto it = faults_.find(action);
  if (it == faults_.end() || it->second.empty()) return std::nullopt;
  auto& [f, times] = it->second.front();
  // Copied before the pop, which destroys the entry that f refers to.
  SyncFault fault = f;
  // With times 2 the first call leaves 1 and the second removes the entry. A count that starts at
  // 0 or below is not decremented, so that entry stays and hides those behind it.
  if (times > 0 && --times == 0) it->second.pop_front();
  return fault;
}

// True means the request is finished here. False leaves it to the caller to go on, as with delays
// and with replies that are lost after the action was applied.
bool FakeSync::SendFault(httpx::Request& req, httpx::ResponseWriter& w, const SyncFault& fault,
                         const std::string& hopTail) {
  switch (fault.kind) {
    case SyncFault::Kind::kError:
      Send(w, fault.status, "application/json", Refuse(fault.code, fault.message).dump());
      return true;
    case SyncFault::Kind::kRaw:
      Send(w, fault.status, fault.content_type, fault.body);
      return true;
    case SyncFault::Kind::kReset:
      Break(w, "");
      return true;
    case SyncFault::Kind::kRedirect:
      // hops 3 gives /hop/2. hopTail is the path without the base path, which Handle puts back at
      // hop 0.
      w.header().Set("Location", fault.origin + "/hop/" + std::to_string(fault.hops - 1) + hopTail);
      Send(w, fault.status, "text/plain", "");
      return true;
    case SyncFault::Kind::kEndless: {
      w.header().Set("Content-Type", "application/octet-stream");
      w.WriteHeader(200);
      const std::string zeros(64 * 1024, '\0');
      // No length is announced, and the loop ends when the request does or when a write fails.
      while (!req.ctx.Done() && w.Write(zeros) && w.Flush()) {
      }
      return true;
    }
    case SyncFault::Kind::kTrickle:
      w.header().Set("Content-Type", "application/octet-stream");
      // The announced length is what will be sent if the client stays, so the reply is slow but
      // well formed.
      w.header().Set("Content-Length", std::to_string(fault.hops));
      w.WriteHeader(200);
      for (int i = 0; i < fault.hops && Sleep(req.ctx, fault.delay_ms); ++i) {
        if (!w.Write("x") || !w.Flush()) break;
      }
      return true;
    case SyncFault::Kind::kDelay:
    case SyncFault::Kind::kLostReply:
    case SyncFault::Kind::kCut:
      return false;
  }
  return false;
}

// ---- attachment transfers ----

std::string FakeSync::StartStorage() {
  {
    std::lock_guard lk(mu_);
    // A second call returns the running server's address. storage_origin takes no lock, so it may
    // be called while mu_ is held.
    if (storage_) return storage_origin();
  }
  auto srv = std::make_unique<httpx::Server>(
      [this](httpx::Request& req, httpx::ResponseWriter& w) { HandleStorage(req, w); });
  auto port = srv->Listen("127.0.0.1", 0);
  if (!port) {
    std::fprintf(stderr, "fake sync storage: %s\n", port.error().Text().c_str());
    std::abort();
  }
  srv->Start();
  std::lock_guard lk(mu_);
  storage_ = std::move(srv);
  storage_port_ = *port;
  return storage_origin();
}

std::string FakeSync::storage_origin() const {
  // "localhost" keeps the storage host apart from the service's 127.0.0.1
  // even on the same port numbers' machine.
  return "http://localhost:" + std::to_string(storage_port_);
}

void FakeSync::SetTransfer(TransferMode mode) {
  // Has to come before the lock, since StartStorage takes mu_ itself, and before the mode is set,
  // since the URLs handed out then need the storage port.
  if (mode.storage || mode.download_redirect) StartStorage();
  std::lock_guard lk(mu_);
  transfer_ = std::move(mode);
}

// An unset value gives back the attachment's own name or type, escaped. A set one is sent
// unescaped, and an empty one leaves the header out.
void FakeSync::SetDownloadHeaders(std::optional<std::string> name, std::optional<std::string> mime) {
  std::lock_guard lk(mu_);
  dl_name_ = std::move(name);
  dl_mime_ = std::move(mime);
}

void FakeSync::PutAttachmentBytes(const std::string& id, const std::string& name,
                                  const std::string& mime, std::string bytes,
                                  const std::string& sessionID) {
  if (relay_) return RelayPutAttachment(id, name, mime, bytes, sessionID);
  std::lock_guard lk(mu_);
  const std::string key = "obj-" + std::to_string(next_token_++);
  // The size is read before the bytes are moved into blobs_.
  const auto size = static_cast<int64_t>(bytes.size());
  blobs_[key] = std::move(bytes);
  attachments_[id] = {{"name", name}, {"mime", mime}, {"size", size},
                      {"sessionId", sessionID}, {"objectKey", key}};
}

// Looks up by attachment id, so bytes that were uploaded but not finished give nullopt.
std::optional<std::string> FakeSync::AttachmentBytes(const std::string& id) const {
  if (relay_) return RelayAttachmentBytes(id);
  std::lock_guard lk(mu_);
  auto it = attachments_.find(id);
  if (it == attachments_.end()) return std::nullopt;
  auto b = blobs_.find(Str(it->second, "objectKey"));
  if (b == blobs_.end()) return std::nullopt;
  return b->second;
}

// The caller must hold mu_, as transfer_ is read. Without separate storage the URL is relative,
// and Handle serves it below the base path.
std::string FakeSync::TransferURL(const std::string& key) const {
  if (transfer_.storage) return storage_origin() + "/blob/" + key;
  return "blob/" + key;
}

// ---- actions ----

json FakeSync::IssueTokens(const std::string& device, bool withRefresh) {
  // The device in the token is there for the reader; lookups go through the map and do not parse
  // it.
  std::string access = "at-" + std::to_string(next_token_++) + "-" + device;
  // A lifetime of 0 is announced as expiresIn 0 but honoured for good, so
  // clients that refresh on every call still get through.
  access_[access] = AccessToken{device, lifetime_s_ > 0 ? NowMS() + lifetime_s_ * 1000 : INT64_MAX};
  json data = {{"accessToken", access}, {"expiresIn", lifetime_s_}};
  if (withRefresh) {
    std::string refresh = "rt-" + std::to_string(next_token_++) + "-" + device;
    refresh_[refresh] = device;
    data["refreshToken"] = refresh;
  }
  return data;
}

json FakeSync::Login(const json& req) {
  const std::string phone = Str(req, "phone"), password = Str(req, "password");
  std::string account;
  // The presence of "phone" chooses the way in: with it the account's own password counts, without
  // it the shared one, and the account stays empty. Accounts separate devices only; the sessions
  // are common to them.
  if (req.contains("phone")) {
    auto it = accounts_.find(phone);
    if (it == accounts_.end() || it->second != password) {
      return Refuse("InvalidPassword", "手机号或密码错误");
    }
    account = phone;
  } else if (password != password_) {
    return Refuse("InvalidPassword", "密码错误");
  }
  std::string id = Str(req, "deviceId");
  if (id.empty()) id = "dev-" + std::to_string(next_token_++);
  // Logging in again with a known id overwrites the device's record, which also lifts an earlier
  // revocation.
  Device& d = devices_[id];
  d = Device{id, Str(req, "name"), Str(req, "platform"), account, NowMS(), false};
  // A new login of the device ends its earlier tokens.
  std::erase_if(refresh_, [&](const auto& kv) { return kv.second == id; });
  json data = IssueTokens(id, true);
  data["deviceId"] = id;
  if (!server_id_.empty()) data["serverId"] = server_id_;
  return Ok(data);
}

json FakeSync::RefreshLocked(const json& req) {
  auto it = refresh_.find(Str(req, "refreshToken"));
  if (it == refresh_.end()) return Refuse("Unauthorized", "invalid refresh token");
  // Copied because the entry may be erased below, before the new tokens are issued.
  const std::string device = it->second;
  auto d = devices_.find(device);
  if (d == devices_.end() || d->second.revoked) return Refuse("Unauthorized", "device revoked");
  if (omit_refresh_) return Ok(IssueTokens(device, false));
  refresh_.erase(it);  // rotation: the used token is spent
  return Ok(IssueTokens(device, true));
}

// The caller must hold mu_. Refusals are returned as JSON and not thrown, and a refused action
// leaves sessions and devices as they were. Changes to a session are announced to the other
// devices through EmitLocked.
json FakeSync::Apply(const std::string& device, const std::string& action, const json& req) {
  // The count comes first because operator[] alone would create a device for an unknown id.
  const std::string account = devices_.count(device) ? devices_[device].account : "";
  if (action == "devices.list") {
    json list = json::array();
    for (const auto& [id, d] : devices_) {
      if (d.revoked || d.account != account) continue;
      list.push_back({{"deviceId", id}, {"name", d.name}, {"platform", d.platform},
                      {"lastSeen", d.lastSeen}, {"current", id == device}});
    }
    return Ok({{"currentDeviceId", device}, {"devices", list}});
  }
  if (action == "devices.revoke") {
    auto it = devices_.find(Str(req, "deviceId"));
    // A device of another account is refused just like an unknown one, so the caller cannot tell
    // that it exists.
    if (it == devices_.end() || it->second.revoked || it->second.account != account) {
      return Refuse("DeviceNotFound", "no such device");
    }
    // The tokens stay in their maps; Authenticate and RefreshLocked refuse them by this flag. A
    // device may revoke itself.
    it->second.revoked = true;
    return Ok();
  }
  if (action == "account.info") return Ok({{"items", account_items_}});

  const std::string sid = Str(req, "sessionId");
  // Deleted sessions are treated as absent here, so the actions below answer SessionNotFound for
  // them.
  auto live = [&](const std::string& id) -> Sess* {
    auto it = sessions_.find(id);
    return it == sessions_.end() || it->second.deletedAt > 0 ? nullptr : &it->second;
  };
  auto touch = [&](Sess& s) { s.session["updatedAt"] = NowMS(); };

  if (action == "sessions.list") {
    json list = json::array();
    for (const auto& [id, s] : sessions_) {
      json j = s.session;
      // Deleted sessions stay in the list, marked with their time, which lets a client that missed
      // the event find out.
      if (s.deletedAt > 0) j["deletedAt"] = s.deletedAt;
      j["hasOpenTurn"] = HasOpenTurn(s.turns);
      list.push_back(std::move(j));
    }
    return Ok({{"sessions", list}});
  }
  if (action == "sessions.create") {
    const std::string id = Str(req, "id");
    if (id.empty()) return Refuse("BadRequest", "id is required");
    if (live(id)) return Refuse("SessionExists", "session exists");
    // A deleted session's id stays taken, as in tessiv-sync.
    if (sessions_.contains(id)) return Refuse("SessionDeleted", "session was deleted");
    Sess s;
    s.session = {{"id", id}, {"title", Str(req, "title")}, {"ownerDeviceId", device},
                 {"createdAt", NowMS()}, {"updatedAt", NowMS()}};
    sessions_[id] = s;
    EmitLocked({{"type", "session"}, {"sessionId", id}, {"ownerDeviceId", device}}, device);
    return Ok({{"session", s.session}});
  }
  // May be null; each action that needs a session checks it first.
  Sess* s = live(sid);
  if (action == "sessions.get") {
    if (!s) return Refuse("SessionNotFound", "session not found");
    return Ok({{"session", s->session}, {"turns", s->turns}});
  }
  if (action == "sessions.claim") {
    if (!s) return Refuse("SessionNotFound", "session not found");
    const bool force = req.value("force", false);
    // A claim by the present owner succeeds without an event and without a new updatedAt.
    if (Str(s->session, "ownerDeviceId") != device) {
      // Taking over while an answer is pending needs force, because afterwards the old owner can
      // no longer add it: sessions.turn.answer accepts the owner alone.
      if (HasOpenTurn(s->turns) && !force) return Refuse("OpenTurn", "a turn is still open");
      s->session["ownerDeviceId"] = device;
      touch(*s);
      EmitLocked({{"type", "session"}, {"sessionId", sid}, {"ownerDeviceId", device}}, device);
    }
    return Ok({{"session", s->session}});
  }
  if (action == "sessions.turn.append") {
    if (!s) return Refuse("SessionNotFound", "session not found");
    if (Str(s->session, "ownerDeviceId") != device) return Refuse("NotOwner", "not the owner");
    json turn = req.value("turn", json::object());
    const std::string tid = Str(turn, "id"), parent = Str(turn, "parentTurnId");
    for (const auto& t : s->turns) {
      if (Str(t, "id") == tid) return Refuse("TurnExists", "turn exists");
    }
    // "0" and an empty parent both start a new root. Any other parent must exist and be answered,
    // but siblings may be open, so a session can have several open turns.
    if (parent != "0" && !parent.empty()) {
      auto p = std::find_if(s->turns.begin(), s->turns.end(), [&](const json& t) { return Str(t, "id") == parent; });
      if (p == s->turns.end()) return Refuse("TurnNotFound", "parent turn not found");
      if (!p->contains("answer") || (*p)["answer"].is_null()) return Refuse("ParentOpen", "parent is open");
    }
    s->turns.push_back(turn);
    touch(*s);
    EmitLocked({{"type", "turn"}, {"sessionId", sid}, {"turnId", tid}, {"parentTurnId", parent}}, device);
    return Ok();
  }
  if (action == "sessions.turn.answer") {
    if (!s) return Refuse("SessionNotFound", "session not found");
    if (Str(s->session, "ownerDeviceId") != device) return Refuse("NotOwner", "not the owner");
    const std::string tid = Str(req, "turnId");
    for (auto& t : s->turns) {
      if (Str(t, "id") != tid) continue;
      if (t.contains("answer") && !t["answer"].is_null()) return Refuse("AnswerExists", "answer exists");
      // An answer is set once. If the request has none, {} is stored, which closes the turn too.
      t["answer"] = req.value("answer", json::object());
      touch(*s);
      EmitLocked({{"type", "answer"}, {"sessionId", sid}, {"turnId", tid}}, device);
      return Ok();
    }
    return Refuse("TurnNotFound", "turn not found");
  }
  if (action == "sessions.rename") {
    if (!s) return Refuse("SessionNotFound", "session not found");
    // Any device may rename; the event names the unchanged owner, not the device that did it.
    s->session["title"] = Str(req, "title");
    touch(*s);
    EmitLocked({{"type", "session"}, {"sessionId", sid}, {"ownerDeviceId", Str(s->session, "ownerDeviceId")}},
               device);
    return Ok();
  }
  // Deletion only sets a time. The entry must remain, since it keeps the id taken and appears in
  // sessions.list.
  auto drop = [&](const std::string& id) {
    Sess* d = live(id);
    if (!d) return false;
    d->deletedAt = NowMS();
    EmitLocked({{"type", "deleted"}, {"sessionId", id}}, device);
    return true;
  };
  if (action == "sessions.delete") {
    if (!drop(sid)) return Refuse("SessionNotFound", "session not found");
    return Ok();
  }
  if (action == "sessions.deleteAll") {
    // Deletes just the ids that are named. Unknown or already deleted ones are passed over, and
    // the action still succeeds.
    for (const auto& id : req.value("sessionIds", json::array())) {
      if (id.is_string()) drop(id.get<std::string>());
    }
    return Ok();
  }
  if (action == "attachments.head") {
    return Ok({{"exists", attachments_.contains(Str(req, "attachmentId"))}});
  }
  if (action == "attachments.getUploadUrl") {
    const std::string id = Str(req, "id");
    // An id that is already finished needs no upload, so the client gets no URL.
    if (attachments_.contains(id)) return Ok({{"alreadyExists", true}, {"name", Str(req, "name")}});
    const std::string key = "obj-" + std::to_string(next_token_++);
    // The type is remembered by key because finishUpload takes it from here and not from its own
    // request.
    pending_mime_[key] = Str(req, "mime");
    return Ok({{"url", TransferURL(key)}, {"method", transfer_.multipart ? "POST" : "PUT"},
               {"objectKey", key}, {"multipart", transfer_.multipart},
               {"expiresAt", NowMS() + 600000}, {"headers", transfer_.upload_headers}});
  }
  if (action == "attachments.finishUpload") {
    const std::string key = Str(req, "objectKey");
    auto blob = blobs_.find(key);
    if (blob == blobs_.end()) return Refuse("UploadNotFound", "nothing uploaded under " + key);
    // The codes tessiv-sync gives: the bytes are dropped, the client starts over.
    if (req.value("size", int64_t{-1}) != static_cast<int64_t>(blob->second.size())) {
      blobs_.erase(blob);
      return Refuse("SizeMismatch", "the uploaded size differs from the announced size");
    }
    if (Str(req, "sha256") != Sha256Hex(blob->second)) {
      blobs_.erase(blob);
      return Refuse("ChecksumMismatch", "the uploaded bytes do not match the announced digest");
    }
    // From here on the id counts as existing for attachments.head, getUploadUrl and
    // getDownloadUrl.
    attachments_[Str(req, "id")] = {{"name", Str(req, "name")}, {"mime", pending_mime_[key]},
                                    {"size", req.value("size", int64_t{0})}, {"sessionId", Str(req, "sessionId")},
                                    {"objectKey", key}};
    pending_mime_.erase(key);
    return Ok(json::object());
  }
  if (action == "attachments.getDownloadUrl") {
    auto it = attachments_.find(Str(req, "attachmentId"));
    if (it == attachments_.end()) return Refuse("AttachmentNotFound", "attachment not found");
    const std::string key = Str(it->second, "objectKey");
    // With a redirect the client first asks this service for "dl/<key>" and is sent on to the
    // storage host by a 302.
    json info = {{"url", transfer_.download_redirect ? "dl/" + key : TransferURL(key)},
                 {"method", "GET"},
                 {"name", Str(it->second, "name")},
                 {"mime", Str(it->second, "mime")}};
    // A download with a body has to be a POST. ServeBlob tells it from an upload by its JSON
    // content type.
    if (!transfer_.download_body.is_null()) {
      info["body"] = transfer_.download_body;
      info["method"] = "POST";
    }
    return Ok(info);
  }
  return Refuse("Unknown", "unknown action " + action);
}

}  // namespace testsupport
