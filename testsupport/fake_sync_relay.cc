// FakeSync in front of a real sync service: requests that pass the fake's
// fault, hold and log machinery are relayed to the service as they came,
// and the test helpers that read or change the service's data become calls
// of devices logged in to it.
#include <openssl/evp.h>

#include <cstdio>
#include <thread>

#include "core/httpx/client.h"
#include "testsupport/fake_sync.h"

namespace testsupport {

using json = nlohmann::json;

namespace {

// Request headers a client sends that the service reads.
constexpr const char* kForward[] = {"Authorization", "Content-Type", "X-Language", "X-Trace-Id", "Accept"};
// Answer headers the app reads.
constexpr const char* kBack[] = {"Content-Type", "X-Attachment-Name", "X-Attachment-Mime", "Retry-After",
                                 "Location"};
// This is 64 MiB plus 1 MiB, 68157440 bytes, and caps each answer that is read whole through
// ReadAll. The event loop of RelayStream copies piece by piece and is not bound by it.
constexpr size_t kLimit = (64u << 20) + (1u << 20);

// Writes two lower-case digits a byte, so the bytes 0x0a 0xff give "0aff". The buffer has a third
// char for the terminator that snprintf adds.
std::string Hex(const unsigned char* d, unsigned n) {
  std::string out;
  char b[3];
  for (unsigned i = 0; i < n; i++) {
    std::snprintf(b, sizeof b, "%02x", d[i]);
    out += b;
  }
  return out;
}

// EVP_Digest sets n to the digest's length, 16 for MD5 and 32 for SHA-256, so the result has 32 or
// 64 hex digits.
std::string Digest(const EVP_MD* md, const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, md, nullptr);
  return Hex(d, n);
}

}  // namespace

// The mutex guards the two token maps and the id counter, while upstream and observer are set in
// RelayTo before the object is shared. No method holds the mutex across a network call. Note locks
// it itself, so it must not be called with the mutex held.
struct FakeSync::Relay {
  std::string upstream;  // base URL of the service
  httpx::Client client{httpx::ClientOptions{.connect_timeout = std::chrono::seconds(5)}};
  std::mutex mu;
  std::map<std::string, std::string> access;         // device -> latest access token
  // Entries are added and not erased, so an older refresh token still leads to its device.
  std::map<std::string, std::string> refreshDevice;  // refresh token -> device
  std::string observer;  // device that reads the service's state for assertions
  int next = 1;

  // Notes the tokens of a login or refresh answer that passed by.
  void Note(const std::string& action, const json& request, const std::string& answer) {
    // Parsing without exceptions turns a body that is not JSON into a discarded value, which the
    // next check drops. An absent "data" becomes null there and is dropped too.
    json a = json::parse(answer, nullptr, false);
    if (!a.is_object() || !a.value("success", false) || !a["data"].is_object()) return;
    const json& d = a["data"];
    std::lock_guard lk(mu);
    std::string device;
    // A login answer names its device. For a refresh the device is found through the refresh token
    // in the request, and if that token is unknown the new tokens are not kept.
    if (action == "auth.login") {
      device = d.value("deviceId", "");
    } else if (auto it = refreshDevice.find(request.value("refreshToken", "")); it != refreshDevice.end()) {
      device = it->second;
    }
    if (device.empty()) return;
    access[device] = d.value("accessToken", "");
    // An answer without a new refresh token leaves the earlier mapping as it is.
    if (d.contains("refreshToken") && d["refreshToken"].is_string()) refreshDevice[d["refreshToken"]] = device;
  }

  // One call of an action with a device's token (none for auth.*).
  json Call(const std::string& device, const std::string& action, const json& request) {
    httpx::ClientRequest r;
    r.method = "POST";
    r.url = upstream + "/v1/" + action;
    r.body = request.dump();
    r.headers.Set("Content-Type", "application/json");
    // The lock is needed even for this lookup, since operator[] inserts an empty token for a
    // device that is not in the map.
    if (!device.empty()) {
      std::lock_guard lk(mu);
      r.headers.Set("Authorization", "Bearer " + access[device]);
    }
    auto resp = client.Do(base::Context::Background(), r);
    // A failed connection, and below it an answer that is no JSON object, take the shape of a
    // refusal by the service. Callers therefore need to test "success" alone.
    if (!resp) return {{"success", false}, {"errCode", "RelayError"}, {"error", resp.error().Text()}};
    auto body = resp->ReadAll(base::Context::Background(), kLimit);
    json a = json::parse(body.value_or(""), nullptr, false);
    if (!a.is_object()) return {{"success", false}, {"errCode", "HttpError"}, {"error", body.value_or("")}};
    if (action.starts_with("auth.")) Note(action, request, body.value_or(""));
    return a;
  }

  // The token is not returned here: Call hands the answer to Note, which files it under the
  // deviceId in the answer. Later calls look it up by the id returned here, so the service has to
  // answer with the id it was sent.
  std::string Login(const std::string& name, const std::string& platform, const std::string& password) {
    std::string id;
    {
      std::lock_guard lk(mu);
      id = "dev-" + std::to_string(next++);
    }
    json a = Call("", "auth.login", {{"password", password}, {"name", name}, {"platform", platform}, {"deviceId", id}});
    if (!a.value("success", false)) {
      std::fprintf(stderr, "relay: login of %s failed: %s\n", name.c_str(), a.dump().c_str());
      std::abort();
    }
    return id;
  }

  // A raw request to a URL the service handed out (relative to its base).
  Relayed Transfer(const std::string& device, const std::string& method, const std::string& url,
                   const std::string& body) {
    httpx::ClientRequest r;
    r.method = method;
    // An absolute URL is used as it is. A relative one is joined with a slash, so "files/a"
    // becomes upstream + "/files/a"; RelayTo has already cut the slashes at the end of upstream.
    r.url = url.starts_with("http") ? url : upstream + "/" + url;
    r.body = body;
    {
      std::lock_guard lk(mu);
      r.headers.Set("Authorization", "Bearer " + access[device]);
    }
    Relayed out;
    auto resp = client.Do(base::Context::Background(), r);
    if (!resp) return out;
    out.status = resp->status;
    out.body = resp->ReadAll(base::Context::Background(), kLimit).value_or("");
    return out;
  }
};

// The login runs on the local object, and relay_ is set only once it has succeeded, so the
// observer exists before any helper uses relay_. The password is kept for RelayAddDevice, and is
// moved last because the login still needs it.
void FakeSync::RelayTo(std::string upstream, std::string password) {
  auto r = std::make_shared<Relay>();
  while (!upstream.empty() && upstream.back() == '/') upstream.pop_back();
  r->upstream = std::move(upstream);
  r->observer = r->Login("observer", "test", password);
  relay_ = std::move(r);
  SetPassword(std::move(password));
}

// Method, query and body go on unchanged, but only the listed headers pass in either direction.
// The request's own context is used for the call and for reading the answer.
FakeSync::Relayed FakeSync::RelayCall(const httpx::Request& req, const std::string& path,
                                      const std::string& body) const {
  httpx::ClientRequest r;
  r.method = req.method;
  r.url = relay_->upstream + path;
  if (!req.raw_query.empty()) r.url += "?" + req.raw_query;
  r.body = body;
  for (const char* h : kForward) {
    if (req.headers.Has(h)) r.headers.Set(h, req.headers.Get(h));
  }
  Relayed out;
  auto resp = relay_->client.Do(req.ctx, r);
  if (!resp) return out;
  out.status = resp->status;
  for (const char* h : kBack) {
    if (resp->headers.Has(h)) out.headers.Set(h, resp->headers.Get(h));
  }
  out.body = resp->ReadAll(req.ctx, kLimit).value_or("");
  // Clients that log in through the fake have their tokens noted as well, so RelayAct can act as
  // their devices. Cutting four characters turns "/v1/auth.login" into "auth.login".
  if (path == "/v1/auth.login" || path == "/v1/auth.refresh") {
    relay_->Note(path.substr(4), json::parse(body, nullptr, false), out.body);
  }
  return out;
}

void FakeSync::SendRelayed(httpx::ResponseWriter& w, const Relayed& r) {
  if (r.status == 0) {
    // The service is not there: the client sees a broken connection.
    w.header().Set("Content-Length", "4096");
    // The head promises 4096 bytes and no body follows, so the client finds the answer cut short.
    // The flush sends the head out before the handler returns.
    w.WriteHeader(200);
    w.Flush();
    return;
  }
  for (const auto& [k, v] : r.headers.entries()) w.header().Set(k, v);
  w.WriteHeader(r.status);
  w.Write(r.body);
}

// False means that no fault was waiting and nothing was written, so the caller still has to
// answer. True means that the reply is done. Any method other than GET counts as an upload.
bool FakeSync::RelayBlobFault(httpx::Request& req, httpx::ResponseWriter& w) {
  SyncFault fault;
  {
    // The fault is taken out under the lock, but the reply is written after its release, so a slow
    // client does not hold up others that need mu_.
    std::lock_guard lk(mu_);
    auto f = TakeFaultLocked(req.method == "GET" ? "blob.get" : "blob.put");
    if (!f) return false;
    fault = std::move(*f);
  }
  // Redirects, delays and lost or cut replies of transfers are the fake's
  // own: a relayed transfer has no hop paths and its reply is the service's.
  if (fault.kind == SyncFault::Kind::kRedirect || !SendFault(req, w, fault, "")) {
    std::fprintf(stderr, "relay: this transfer fault is the fake's own\n");
    std::abort();
  }
  return true;
}

void FakeSync::RelayStream(httpx::Request& req, httpx::ResponseWriter& w, const std::string& path,
                           const std::string& body) {
  // The derived context lets the watcher thread below end a read that is blocked on the service,
  // without the client's own request being cancelled.
  auto [ctx, cancel] = base::WithCancel(req.ctx);
  httpx::ClientRequest r;
  r.method = "POST";
  r.url = relay_->upstream + path;
  r.body = body;
  for (const char* h : kForward) {
    if (req.headers.Has(h)) r.headers.Set(h, req.headers.Get(h));
  }
  auto resp = relay_->client.Do(ctx, r);
  if (!resp) return SendRelayed(w, {});
  // A refusal comes as another status or as JSON and is passed on whole, before any stream is
  // registered. The prefix test also matches a type with parameters, such as "application/json;
  // charset=utf-8".
  if (resp->status != 200 || resp->headers.Get("Content-Type").starts_with("application/json")) {
    Relayed out;
    out.status = resp->status;
    out.headers.Set("Content-Type", resp->headers.Get("Content-Type"));
    out.body = resp->ReadAll(ctx, kLimit).value_or("");
    return SendRelayed(w, out);
  }
  // Counted among the open streams, so OpenStreams and CloseStreams hold.
  auto st = std::make_shared<Stream>();
  {
    std::lock_guard lk(mu_);
    streams_.push_back(st);
  }
  // Waits until the stream is closed, the fake stops or the client is gone, then cancels the
  // context so that the copy loop leaves its read. It refers to locals of this method, which must
  // therefore join it before returning.
  std::thread watch([&, st, cancel = cancel] {
    // Registered before mu_ is taken below, because the callback locks mu_ itself. Notifying under
    // that lock keeps the wake-up from falling between the watcher's check and its wait.
    auto reg = req.ctx.OnDone([this] {
      std::lock_guard l2(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return st->closed || stopping_ || req.ctx.Done(); });
    cancel();
  });
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  w.Flush();
  char buf[16384];
  while (true) {
    auto n = resp->Read(ctx, buf, sizeof buf);
    if (!n || *n == 0) break;
    w.Write(std::string_view(buf, *n));
    // Flushing after each piece delivers events as they arrive. A failed flush ends the loop.
    if (!w.Flush()) break;
  }
  resp->Close();
  {
    // If the service ended the stream, nothing else may wake the watcher. Without closed being set
    // and notified here, the join below could wait forever.
    std::lock_guard lk(mu_);
    st->closed = true;
    std::erase(streams_, st);
    cv_.notify_all();
  }
  watch.join();
}

std::string FakeSync::RelayAddDevice(const std::string& name, const std::string& platform) {
  return relay_->Login(name, platform, password());
}

json FakeSync::RelayAct(const std::string& deviceID, const std::string& action, const json& request) const {
  return relay_->Call(deviceID, action, request);
}

// Each session is one chain of turns, where the first has parent "0" and each later one names the
// turn before it. A turn is appended before it is answered, since the answer refers to its id. The
// first refusal aborts the process.
std::vector<std::string> FakeSync::RelaySeed(int n, int m, const std::string& owner) {
  std::vector<std::string> ids;
  // Times start n * m seconds ago and rise by 1 ms a turn. With n = 2 and m = 3 the base is 6000
  // ms back and the turns lie at base + 0 to base + 5, so they are distinct, in order and in the
  // past. The cast makes the product 64 bits wide.
  const int64_t base = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() -
                       int64_t(n) * m * 1000;
  auto must = [](const json& a, const std::string& what) {
    if (!a.value("success", false)) {
      std::fprintf(stderr, "relay: seeding %s failed: %s\n", what.c_str(), a.dump().c_str());
      std::abort();
    }
  };
  for (int i = 0; i < n; ++i) {
    char id[32];
    // Both id forms are 26 characters long and padded with zeros, so they sort in the order of
    // creation while the numbers fit their widths.
    std::snprintf(id, sizeof id, "seed%022d", i);
    must(RelayAct(owner, "sessions.create", {{"id", id}, {"title", "Seeded " + std::to_string(i)}}), id);
    std::string parent = "0";
    for (int k = 0; k < m; ++k) {
      char tid[40];
      std::snprintf(tid, sizeof tid, "t%05d%020d", i, k);
      const int64_t at = base + int64_t(i) * m + k;
      json turn = {{"id", tid},
                   {"parentTurnId", parent},
                   {"q", {{"text", "question " + std::to_string(k)}}},
                   {"createdAt", at}};
      must(RelayAct(owner, "sessions.turn.append", {{"sessionId", id}, {"turn", turn}}), tid);
      json answer = {{"content", json::array({{{"type", "text"}, {"text", "answer " + std::to_string(k)}}})},
                     {"status", "done"},
                     {"createdAt", at},
                     {"finishedAt", at}};
      must(RelayAct(owner, "sessions.turn.answer", {{"sessionId", id}, {"turnId", tid}, {"answer", answer}}), tid);
      parent = tid;
    }
    ids.push_back(id);
  }
  return ids;
}

// The list decides whether the session exists and supplies deletedAt, which is 0 when absent. The
// session and its turns come from sessions.get; if that is refused, the list entry without its two
// extra fields stands in, with no turns. The result is null for an unknown id or a failed list.
json FakeSync::RelaySession(const std::string& id) const {
  json list = RelayAct(relay_->observer, "sessions.list", json::object());
  if (!list.value("success", false)) return nullptr;
  for (const json& s : list["data"]["sessions"]) {
    if (s.value("id", "") != id) continue;
    const int64_t deletedAt = s.value("deletedAt", int64_t{0});
    json session = s;
    session.erase("deletedAt");
    session.erase("hasOpenTurn");
    json turns = json::array();
    json got = RelayAct(relay_->observer, "sessions.get", {{"sessionId", id}});
    if (got.value("success", false)) {
      session = got["data"]["session"];
      turns = got["data"]["turns"];
    }
    return {{"session", session}, {"turns", turns}, {"deletedAt", deletedAt}};
  }
  return nullptr;
}

// An empty result can mean that there are no sessions or that the list call failed.
std::vector<std::string> FakeSync::RelaySessionIDs() const {
  std::vector<std::string> out;
  json list = RelayAct(relay_->observer, "sessions.list", json::object());
  if (!list.value("success", false)) return out;
  for (const json& s : list["data"]["sessions"]) out.push_back(s.value("id", ""));
  return out;
}

// An upload takes three steps: ask for a URL, send the bytes there, then report the upload as
// finished. The same session id and SHA-256 go into the first and last step.
void FakeSync::RelayPutAttachment(const std::string& id, const std::string& name, const std::string& mime,
                                  const std::string& bytes, const std::string& sessionID) {
  const std::string sha = Digest(EVP_sha256(), bytes);
  // The service wants a session for every upload; the fake takes none.
  const std::string sid = sessionID.empty() ? "seeded" : sessionID;
  json up = RelayAct(relay_->observer, "attachments.getUploadUrl",
                     {{"id", id},
                      {"sessionId", sid},
                      {"name", name},
                      {"mime", mime},
                      {"size", bytes.size()},
                      {"md5", Digest(EVP_md5(), bytes)},
                      {"sha256", sha}});
  if (!up.value("success", false)) {
    std::fprintf(stderr, "relay: upload of %s refused: %s\n", id.c_str(), up.dump().c_str());
    std::abort();
  }
  const json& info = up["data"];
  // The service already has the content, so there is nothing to send or to finish.
  if (info.value("alreadyExists", false)) return;
  auto put = relay_->Transfer(relay_->observer, info.value("method", "POST"), info.value("url", ""), bytes);
  json done = RelayAct(relay_->observer, "attachments.finishUpload",
                       {{"id", id},
                        {"sessionId", sid},
                        {"objectKey", info.value("objectKey", "")},
                        {"name", name},
                        {"size", bytes.size()},
                        {"sha256", sha}});
  // The finish call is made whatever the transfer answered, and both results are judged here so
  // that the message can show both. Integer division accepts any 2xx status, as 204 / 100 is 2.
  if (put.status / 100 != 2 || !done.value("success", false)) {
    std::fprintf(stderr, "relay: upload of %s failed: %d %s\n", id.c_str(), put.status, done.dump().c_str());
    std::abort();
  }
}

// A refused request and a download with any status but 200 both give nullopt, while an empty
// attachment gives an empty string.
std::optional<std::string> FakeSync::RelayAttachmentBytes(const std::string& id) const {
  json dl = RelayAct(relay_->observer, "attachments.getDownloadUrl", {{"attachmentId", id}});
  if (!dl.value("success", false)) return std::nullopt;
  const json& info = dl["data"];
  auto got = relay_->Transfer(relay_->observer, info.value("method", "GET"), info.value("url", ""), "");
  if (got.status != 200) return std::nullopt;
  return got.body;
}

}  // namespace testsupport
