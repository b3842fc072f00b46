/*
 * Carries out the service's calls and keeps the token pair they depend on. Typed actions build a
 * JSON request and go through Do, which readies the token, posts, unwraps the envelope and, after
 * a refused token, refreshes and repeats the call once. Refreshes meet in refreshAfter, where a
 * generation number tells a caller whether the token it read has been replaced. Byte transfers
 * take a second path: prepare fetches an instruction through Do, and directRequest sends it with a
 * separate client. Login works before a Sync exists, so it uses free functions and a temporary
 * client.
 */
#include "core/chatsvr/sync/sessionsvr/sync.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/base/strings.h"
#include "core/chatsvr/sync/sessionsvr/redirect.h"
#include "core/model/id.h"

namespace sessionsvr {

using json = nlohmann::json;

namespace {

// Connecting gets at most 30 s, or less when the whole request has less: 60 s gives 30 s, 20 s
// gives 20 s. A timeout of 0 means no overall limit, so it must not enter the minimum, which would
// then be 0; connecting still gets 30 s.
httpx::Client MakeClient(std::chrono::milliseconds timeout) {
  httpx::ClientOptions o;
  o.total_timeout = timeout;
  o.connect_timeout = timeout.count() > 0
                          ? std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(30))
                          : std::chrono::milliseconds(30000);
  return httpx::Client(o);
}

// Unlike MakeClient this sets no total_timeout, because a limit on the whole exchange would cut a
// stream that is still in use.
httpx::Client MakeStreamClient(const Options& opt) {
  httpx::ClientOptions o;
  o.connect_timeout = opt.streamConnectTimeout;
  o.header_timeout = opt.streamAnswerTimeout;
  o.keepalive_idle = std::chrono::seconds(30);
  o.keepalive_interval = std::chrono::seconds(10);
  return httpx::Client(o);
}

// The envelope of an answer; nullopt when the body is not one.
struct Envelope {
  bool success = false;
  json data;
};
// An absent success member counts as false, but one of another type rejects the body. Absent data
// leaves e.data null, which the callers test for.
std::optional<Envelope> DecodeEnvelope(std::string_view body, std::string* err = nullptr) {
  auto parsed = ParseServiceJSON(body);
  if (!parsed) {
    if (err) *err = parsed.error().Text();
    return std::nullopt;
  }
  json j = std::move(*parsed);
  if (!j.is_object()) {
    if (err) *err = "answer is not a JSON object";
    return std::nullopt;
  }
  auto s = j.find("success");
  if (s != j.end() && !s->is_boolean()) {
    if (err) *err = "member success is not a boolean";
    return std::nullopt;
  }
  Envelope e;
  e.success = s != j.end() && s->get<bool>();
  if (auto d = j.find("data"); d != j.end()) e.data = *d;
  return e;
}

// A missing body also leaves out Content-Type, so an action without a request sends neither. The
// caller supplies the trace ID, which lets Do keep one ID across its repeat.
httpx::ClientRequest JSONPost(const std::string& url, const std::optional<std::string>& body,
                              const std::string& language, const std::string& traceID) {
  httpx::ClientRequest req;
  req.method = "POST";
  req.url = url;
  if (body) {
    req.body = *body;
    req.headers.Set("Content-Type", "application/json");
  }
  req.headers.Set("X-Language", language.empty() ? kDefaultLanguage : language);
  req.headers.Set("X-Trace-Id", traceID);
  return req;
}

// Both a non-200 status and a 200 answer with success false end at the last line, where
// ResultError builds the error. The password is handed over as a secret to keep out of the error
// text. A 200 body that is no envelope gets its own error instead.
base::Result<LoginResult> PostLogin(const base::Context& ctx, const std::string& baseURL,
                                    const json& body, const std::string& password,
                                    const std::string& language, std::chrono::milliseconds limit) {
  const httpx::Client http = MakeClient(limit);
  auto call = base::WithTimeout(ctx, limit);
  auto ex = postFollow(http, call.ctx,
                       JSONPost(base::TrimTrailingSlashes(baseURL) + "/v1/auth.login", body.dump(), language,
                                model::NewID()),
                       /*authCall=*/true, kAuthBodyLimit);
  call.cancel();
  if (!ex) return base::Fail(ex.error());
  if (ex->status == 200) {
    std::string err;
    auto env = DecodeEnvelope(ex->body, &err);
    if (!env) return base::Fail(base::Error("invalid login answer: " + err));
    if (env->success) return ParseLoginResult(env->data);
  }
  return base::Fail(ResultError(ex->status, ex->body, {password}).ToError());
}

}  // namespace

Sync::Sync(std::string baseURL, std::string accessToken, std::string refreshToken,
           int64_t accessExpiresAtMS, std::string deviceID, std::string language, Options opt)
    : baseURL_(base::TrimTrailingSlashes(std::move(baseURL))),
      deviceID_(std::move(deviceID)),
      opt_(opt),
      http_(MakeClient(opt.timeout)),
      streamHTTP_(MakeStreamClient(opt)),
      xfer_(MakeClient(std::chrono::milliseconds(0))),
      life_(base::WithCancel(base::Context::Background())) {
  // No lock is needed here, since no other thread can hold the object before its constructor ends.
  tok_.access = std::move(accessToken);
  tok_.refresh = std::move(refreshToken);
  tok_.expiresAt = accessExpiresAtMS > 0 ? accessExpiresAtMS : 0;
  language_ = std::move(language);
}

Sync::~Sync() { Close(); }

void Sync::Close() {
  // Cancelling comes before the lock, so work running under lifetime() is told to stop even while
  // this thread waits for a token save to finish.
  life_.cancel();
  std::lock_guard lk(onTokensMu_);  // a save under way ends first
  closed_ = true;
}

// Returns a copy made under the lock, so the token, expiry and generation in it belong together.
// Code that needs several of them should take one snapshot; two separate calls may fall on either
// side of a refresh.
Sync::TokenState Sync::tokens() const {
  std::lock_guard lk(authMu_);
  return tok_;
}

std::vector<std::string> Sync::secrets() const {
  auto t = tokens();
  return {t.access, t.refresh};
}

std::string Sync::currentAccess() const { return tokens().access; }
bool Sync::hasRefresh() const { return !tokens().refresh.empty(); }
int64_t Sync::accessExpiresAt() const { return tokens().expiresAt; }

void Sync::SetLanguage(std::string tag) {
  std::lock_guard lk(authMu_);
  language_ = std::move(tag);
}

std::string Sync::language() const {
  std::lock_guard lk(authMu_);
  return language_.empty() ? kDefaultLanguage : language_;
}

base::Result<void> Sync::ensureAccess(const base::Context& ctx) { return ensureAccess(ctx, tokens()); }

base::Result<void> Sync::ensureAccess(const base::Context& ctx, const TokenState& t) {
  // The token is used as it is when its expiry is unknown (0) or more than 60,000 ms away. With
  // 60,001 ms left it is kept; with exactly 60,000 ms left it is refreshed.
  if (!t.access.empty() && (t.expiresAt == 0 || t.expiresAt - model::NowMS() > kRefreshMarginMS)) {
    return {};
  }
  if (t.refresh.empty()) return {};  // goes out with whatever token there is
  return refreshAfter(ctx, t.gen);
}

base::Result<void> Sync::Refresh(const base::Context& ctx) { return refreshAfter(ctx, tokens().gen); }

// The lock is held through the network exchange, so later callers queue here and then compare
// generations. Example: two calls both read generation 4; the first refreshes and raises it to 5;
// the second then sees 5 instead of 4 and returns the stored outcome, success or failure, without
// a request. authMu_ is taken inside this lock, so never call this while holding authMu_.
base::Result<void> Sync::refreshAfter(const base::Context& ctx, uint64_t gen) {
  std::lock_guard lk(refreshMu_);
  if (tokens().gen != gen) return lastRefresh_;  // another refresh ran meanwhile
  lastRefresh_ = refreshNow(ctx);
  return lastRefresh_;
}

// Runs under refreshMu_.
base::Result<void> Sync::refreshNow(const base::Context& ctx) {
  const TokenState t = tokens();
  // A failed refresh raises the generation too. Without that, each caller waiting in refreshAfter
  // would still find its own generation and send the failing request again.
  auto bump = [&] {
    std::lock_guard lk(authMu_);
    ++tok_.gen;
  };
  // Nothing is sent in this case; the error is built locally with the code Do also recognises as a
  // refused token.
  if (t.refresh.empty()) {
    bump();
    return base::Fail(RemoteError{200, "Unauthorized", "missing refresh token", nullptr}.ToError());
  }
  auto call = base::WithTimeout(ctx, opt_.timeout);
  auto ex = postFollow(http_, call.ctx,
                       JSONPost(baseURL_ + "/v1/auth.refresh",
                                json{{"refreshToken", t.refresh}}.dump(), language(),
                                model::NewID()),
                       /*authCall=*/true, kAuthBodyLimit);
  call.cancel();
  auto fail = [&](base::Error e) -> base::Result<void> {
    bump();
    return base::Fail(std::move(e));
  };
  if (!ex) return fail(ex.error());
  // Both tokens from before the exchange are passed to ResultError, to be kept out of the error
  // text.
  const std::vector<std::string> hide{t.access, t.refresh};
  if (ex->status != 200) return fail(ResultError(ex->status, ex->body, hide).ToError());
  std::string err;
  auto env = DecodeEnvelope(ex->body, &err);
  if (!env) return fail(base::Error("invalid refresh answer: " + err));
  if (!env->success) return fail(ResultError(ex->status, ex->body, hide).ToError());
  const json& d = env->data;
  if (!d.is_object() || !d.contains("accessToken") || !d["accessToken"].is_string()) {
    return fail(base::Error("invalid refresh answer: no access token"));
  }
  std::string access = d["accessToken"].get<std::string>();
  std::string refresh = t.refresh;  // kept when the answer carries none
  // A member that is absent, not a string or empty leaves the old refresh token in place.
  if (auto r = d.find("refreshToken"); r != d.end() && r->is_string() && !r->get_ref<const std::string&>().empty()) {
    refresh = r->get<std::string>();
  }
  int64_t expiresIn = 0;
  if (auto e = d.find("expiresIn"); e != d.end() && e->is_number()) expiresIn = e->get<int64_t>();
  // expiresIn counts seconds and expiresAt is in Unix milliseconds. For 3600 the expiry lies
  // 3,600,000 ms ahead, and ensureAccess starts refreshing once 60,000 ms remain, about 59 minutes
  // from now.
  const int64_t expiresAt = model::NowMS() + expiresIn * 1000;
  {
    // All four fields change under one lock, so no snapshot can pair a new token with an old
    // generation. This happens before OnTokens runs, so other calls may use the new token while it
    // is still being saved.
    std::lock_guard lk(authMu_);
    tok_.access = access;
    tok_.refresh = refresh;
    tok_.expiresAt = expiresAt;
    ++tok_.gen;
  }
  // authMu_ is already released, so OnTokens may read the tokens or the language. It must not call
  // Close or Refresh: this thread holds onTokensMu_ and refreshMu_, and neither can be locked
  // twice.
  std::lock_guard lk(onTokensMu_);
  // Closed meanwhile: the tokens saved now are another client's.
  if (closed_) return base::Fail(base::Error::Canceled());
  if (OnTokens) OnTokens(access, refresh, expiresAt);
  return {};
}

base::Result<void> Sync::Do(const base::Context& ctx, const std::string& action,
                            const json* request, json* data) {
  // Made outside the loop, so the first attempt and its repeat share one trace ID.
  const std::string traceID = model::NewID();
  std::optional<std::string> body;
  if (request) {
    // dump() throws when a string in the request is not valid UTF-8; the exception is turned into
    // an ordinary error here.
    try {
      body = request->dump();
    } catch (const json::exception& e) {
      return base::Fail(base::Error(std::string("encode ") + action + ": " + e.what()));
    }
  }
  // auth.* actions go out without an Authorization header, do not trigger a refresh beforehand and
  // are not repeated after a refusal.
  const bool authCall = action.starts_with("auth.");
  for (int attempt = 1;; ++attempt) {
    TokenState t = tokens();
    if (!authCall) {
      if (auto r = ensureAccess(ctx, t); !r) return r;
      // Read again because ensureAccess may have replaced the tokens. t must describe the token
      // really sent, since its generation decides below whether another refresh is due.
      t = tokens();
    }
    httpx::ClientRequest req = JSONPost(baseURL_ + "/v1/" + action, body, language(), traceID);
    if (!authCall) req.headers.Set("Authorization", "Bearer " + t.access);
    auto call = base::WithTimeout(ctx, opt_.timeout);
    auto ex = postFollow(http_, call.ctx, std::move(req), authCall, kActionBodyLimit);
    call.cancel();
    if (!ex) return base::Fail(ex.error());
    const std::vector<std::string> hide{t.access, t.refresh};
    // Any status other than 200 ends the call here, so a 401 causes neither a refresh nor a
    // repeat.
    if (ex->status != 200) return base::Fail(ResultError(ex->status, ex->body, hide).ToError());
    auto env = DecodeEnvelope(ex->body);
    if (!env) return base::Fail(RemoteError{200, "HttpError", "invalid response", nullptr}.ToError());
    if (env->success) {
      // When the answer has no data, the caller's value stays untouched; the typed actions pass in
      // a null json and so see null.
      if (data && !env->data.is_null()) *data = std::move(env->data);
      return {};
    }
    RemoteError re = ResultError(ex->status, ex->body, hide);
    const bool tokenRefused = re.Code == "Unauthorized" || re.Code == "TokenExpired";
    // The loop runs at most twice: a second refusal is returned even if it again blames the token.
    // Without a refresh token the service's own error is returned at once.
    if (attempt > 1 || authCall || !tokenRefused || t.refresh.empty()) {
      return base::Fail(re.ToError());
    }
    // Refresh only when no other refresh replaced the token this call used.
    if (auto r = refreshAfter(ctx, t.gen); !r) return r;
  }
}

// ---- typed actions ----

base::Result<DevicesResult> Sync::ListDevices(const base::Context& ctx) {
  json data;
  if (auto r = Do(ctx, "devices.list", nullptr, &data); !r) return base::Fail(r.error());
  return ParseDevices(data);
}

base::Result<void> Sync::RevokeDevice(const base::Context& ctx, const std::string& deviceID) {
  json req = {{"deviceId", deviceID}};
  return Do(ctx, "devices.revoke", &req, nullptr);
}

base::Result<sessionsvr::AccountInfo> Sync::AccountInfo(const base::Context& ctx) {
  json data;
  if (auto r = Do(ctx, "account.info", nullptr, &data); !r) return base::Fail(r.error());
  return ParseAccount(data);
}

namespace {
// Shared by the create, get and claim actions. A successful answer without data arrives here as
// null and becomes an error, not an empty session.
base::Result<model::Session> SessionMember(const json& data) {
  if (!data.is_object() || !data.contains("session")) {
    return base::Fail(base::Error("answer carries no session"));
  }
  return model::FromJSON<model::Session>(data["session"]);
}
}  // namespace

base::Result<model::Session> Sync::CreateSession(const base::Context& ctx, const std::string& id,
                                                 const std::string& title) {
  json req = {{"id", id}, {"title", title}}, data;
  if (auto r = Do(ctx, "sessions.create", &req, &data); !r) return base::Fail(r.error());
  return SessionMember(data);
}

// An answer without a turns array yields the session with no turns, but a single turn that cannot
// be read fails the whole call, so no partial history is returned.
base::Result<SessionWithTurns> Sync::GetSession(const base::Context& ctx, const std::string& id) {
  json req = {{"sessionId", id}}, data;
  if (auto r = Do(ctx, "sessions.get", &req, &data); !r) return base::Fail(r.error());
  auto s = SessionMember(data);
  if (!s) return base::Fail(s.error());
  SessionWithTurns out{std::move(*s), {}};
  if (auto t = data.find("turns"); t != data.end() && t->is_array()) {
    for (const auto& j : *t) {
      auto turn = model::FromJSON<model::Turn>(j);
      if (!turn) return base::Fail(turn.error());
      // Each turn takes the requested session ID, whatever its own JSON said.
      turn->SessionID = id;
      out.Turns.push_back(std::move(*turn));
    }
  }
  return out;
}

base::Result<std::vector<RemoteSession>> Sync::ListSessions(const base::Context& ctx) {
  // An explicit empty object sends "{}" as the body; a default json would be null and go out as
  // "null".
  json req = json::object(), data;
  if (auto r = Do(ctx, "sessions.list", &req, &data); !r) return base::Fail(r.error());
  std::vector<RemoteSession> out;
  // Data that is not an object counts as an empty list, while an unreadable entry in the list
  // fails the call.
  if (!data.is_object()) return out;
  if (auto l = data.find("sessions"); l != data.end() && l->is_array()) {
    for (const auto& j : *l) {
      auto s = ParseRemoteSession(j);
      if (!s) return base::Fail(s.error());
      out.push_back(std::move(*s));
    }
  }
  return out;
}

base::Result<bool> Sync::HasAttachment(const base::Context& ctx, const std::string& attachmentID) {
  json req = {{"attachmentId", attachmentID}}, data;
  if (auto r = Do(ctx, "attachments.head", &req, &data); !r) return base::Fail(r.error());
  // The type test must come first, because value() throws on anything but an object. A missing
  // exists member means false.
  return data.is_object() && data.value("exists", false);
}

base::Result<model::Session> Sync::Claim(const base::Context& ctx, const std::string& sessionID,
                                         bool force) {
  json req = {{"sessionId", sessionID}, {"force", force}}, data;
  if (auto r = Do(ctx, "sessions.claim", &req, &data); !r) return base::Fail(r.error());
  return SessionMember(data);
}

// ---- transfer instructions ----

std::string Sync::resolveURL(const std::string& ref) const {
  if (auto abs = boost::urls::parse_absolute_uri(ref); abs) return ref;
  // The trailing slash decides the result: with a base path of /sync, the reference up/1 becomes
  // /sync/up/1, whereas without the slash it would replace sync and give /up/1. A reference
  // starting with a slash, such as /up/1, replaces the whole base path either way.
  const std::string baseDir = baseURL_ + "/";  // a relative path extends the base path
  auto base = boost::urls::parse_uri(baseDir);
  auto rel = boost::urls::parse_uri_reference(ref);
  // When parsing or resolving fails, the parts are simply joined as text; directRequest parses the
  // result again before sending.
  if (!base || !rel) return baseURL_ + "/" + ref;
  boost::urls::url out;
  if (auto r = boost::urls::resolve(*base, *rel, out); !r) return baseURL_ + "/" + ref;
  return std::string(out.buffer());
}

base::Result<RedirectInfo> Sync::prepare(const base::Context& ctx, const std::string& action,
                                         const json& request) {
  json data;
  if (auto r = Do(ctx, action, &request, &data); !r) return base::Fail(r.error());
  auto info = ParseRedirectInfo(data);
  if (!info) return base::Fail(info.error());
  // An empty URL is accepted only with alreadyExists, where there are no bytes left to transfer.
  if (info->url.empty() && !info->alreadyExists) {
    return base::Fail(base::Error(action + " returned empty URL"));
  }
  return CheckInstruction(std::move(*info));
}

base::Result<httpx::ClientResponse> Sync::directRequest(
    const base::Context& ctx, const RedirectInfo& info, std::string body,
    const std::string& contentType,
    std::function<base::Result<std::unique_ptr<httpx::BodyReader>>()> source) {
  httpx::ClientRequest req;
  req.url = resolveURL(info.url);
  // The check runs on the resolved URL, so a relative reference is judged by the scheme and host
  // it took from the base URL.
  auto scheme = boost::urls::parse_absolute_uri(req.url);
  if (!scheme || (scheme->scheme_id() != boost::urls::scheme::http &&
                  scheme->scheme_id() != boost::urls::scheme::https) ||
      scheme->encoded_host().empty()) {
    return base::Fail(base::Error("transfer URL refused: not an http(s) URL"));
  }
  req.method = info.method.empty() ? "POST" : info.method;
  for (const auto& [k, v] : info.headers) req.headers.Set(k, v);
  if (!contentType.empty()) req.headers.Set("Content-Type", contentType);
  // Credentials go only to the service itself; an upload or download on a
  // storage host gets none, multipart or not (doFollow also drops them on a
  // redirect that leaves the service's origin).
  if (sameOrigin(req.url, baseURL_)) {
    // The refresh must come before currentAccess() is read, or the old token would go out. Unlike
    // Do, nothing here refreshes and repeats after a refusal.
    if (auto r = ensureAccess(ctx); !r) return base::Fail(r.error());
    req.headers.Set("Authorization", "Bearer " + currentAccess());
    req.headers.Set("X-Trace-Id", model::NewID());
  }
  req.headers.Set("X-Language", language());
  req.body = std::move(body);
  req.body_source = std::move(source);
  return doFollow(xfer_, ctx, std::move(req), /*authCall=*/false);
}

// ---- login ----

base::Result<LoginResult> Login(const base::Context& ctx, const std::string& baseURL,
                                const std::string& password, const std::string& name,
                                const std::string& platform, const std::string& deviceID,
                                const std::string& language) {
  json body = {{"password", password}, {"name", name}, {"platform", platform}, {"deviceId", deviceID}};
  // The 60 s cover the whole login; MakeClient still holds connecting to 30 s.
  return PostLogin(ctx, baseURL, body, password, language, std::chrono::seconds(60));
}

base::Result<LoginResult> LoginOfficial(const base::Context& ctx, const std::string& baseURL,
                                        const std::string& phone, const std::string& password,
                                        const std::string& name, const std::string& platform,
                                        const std::string& deviceID, const std::string& language) {
  json body = {{"phone", phone},
               {"password", password},
               {"name", name},
               {"platform", platform},
               {"deviceId", deviceID}};
  // With 20 s for the whole login, connecting is limited to 20 s as well.
  return PostLogin(ctx, baseURL, body, password, language, std::chrono::seconds(20));
}

std::string normalizePhone(std::string_view text) {
  std::string s = base::TrimSpace(text);
  // The length is taken after trimming and counts bytes; whether they are digits is not checked.
  // Eleven digits between spaces gain the prefix, while ten digits or a number already starting
  // with "+" come back only trimmed.
  if (!s.empty() && s[0] != '+' && s.size() == 11) return "+86" + s;
  return s;
}

// A URL that does not parse matches nothing, so directRequest then adds no token. Since the text
// is compared, a host with an explicit :443 differs from the same host without a port, even under
// https.
bool sameOrigin(const std::string& a, const std::string& b) {
  auto x = boost::urls::parse_absolute_uri(a);
  auto y = boost::urls::parse_absolute_uri(b);
  if (!x || !y) return false;
  return x->scheme() == y->scheme() && x->encoded_host_and_port() == y->encoded_host_and_port();
}

}  // namespace sessionsvr
