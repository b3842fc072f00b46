/*
 * Turns each HTTP request into one answer: Handle picks the route, and ServeAction looks the name
 * up in a table, authenticates, parses the body and calls the matching method. Actions return a
 * Result, which ServeAction alone wraps, either in a success envelope or through WriteError, so
 * that they never touch the response. A login trades the password for an access and a refresh
 * token, and a refresh spends the old refresh token for a new pair; the storage receives hashes of
 * these tokens, not their text. The storage, the login limiter, the hashing counter and the stream
 * fan-out are shared by all connection threads. InitPassword must have run on a storage before New
 * or Open accepts it.
 */
#include "syncsvr/service.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

#include "core/base/fs.h"
#include "core/base/log.h"
#include "core/httpx/json.h"
#include "core/model/id.h"

namespace syncsvr {

using json = nlohmann::json;
using base::Result;

namespace wire {

namespace {
// Thrown from the parse callback to abandon a parse at once. It is no json::exception, so a body
// over a limit stays distinct from a body that is not JSON.
struct TooDeep {};
}  // namespace

// Counts and measures the text while it is being parsed, through a callback that throws at the
// first excess. A text that fails for its syntax gets one second try with its lone surrogates
// replaced; a text that broke a limit does not.
Result<json> ParseBody(std::string_view text, size_t maxValues) {
  size_t values = 0;
  bool tooMany = false;
  // depth counts the containers around the one being opened.
  auto limit = [&](int depth, json::parse_event_t event, json&) {
    // Object keys and the closing events are not counted, only containers and scalars.
    const bool opens = event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    // The outermost container arrives with depth 0, so the 128th level comes with 127 and passes,
    // and the 129th comes with 128 and ends the parse.
    if (opens && depth >= kMaxJSONDepth) throw TooDeep{};
    if (opens || event == json::parse_event_t::value) {
      // The container counts too: with maxValues 3, [1,2,3] holds four values and is stopped at
      // its last number.
      if (++values > maxValues) {
        tooMany = true;
        throw TooDeep{};
      }
    }
    // Returning false would not fail the parse but silently drop the value from the result.
    return true;
  };
  // nullopt: not JSON, or (*deep) past the limit.
  auto parse = [&](std::string_view t, bool* deep) -> std::optional<json> {
    try {
      return json::parse(t, limit);
    } catch (const TooDeep&) {
      *deep = true;
    } catch (const json::exception&) {
    }
    return std::nullopt;
  };
  bool deep = false;
  auto v = parse(text, &deep);
  // Only a text that failed is scanned, so the common case costs nothing.
  if (!v && !deep) {
    if (auto fixed = httpx::ReplaceLoneSurrogates(text)) {
      // The failed first try has already counted values; without the reset they would be charged
      // to the second one.
      values = 0;
      v = parse(*fixed, &deep);
    }
  }
  // Tested before deep, because the shared exception sets deep for both limits and only tooMany
  // tells them apart.
  if (tooMany) {
    return base::Fail(base::Error::Api(413, "BadRequest",
                                       "the body holds more than " + std::to_string(maxValues) + " JSON values"));
  }
  if (deep) return base::Fail(BadRequest("the body nests deeper than " + std::to_string(kMaxJSONDepth) + " levels"));
  if (!v) return base::Fail(BadRequest("the body must be a JSON object"));
  return std::move(*v);
}

// Null data leaves the "data" member out, so an action that returns json() answers just
// {"success":true}. The same bare envelope stands in when encoding yields nothing.
std::string Ok(json data) {
  json env = {{"success", true}};
  if (!data.is_null()) env["data"] = std::move(data);
  return httpx::EncodeJSON(env).value_or(R"({"success":true})");
}

// An empty message is replaced by the code, so "error" is filled whenever the code is.
std::string Refuse(const std::string& code, const std::string& message, const json& extra) {
  json env = {{"success", false}, {"errCode", code}, {"error", message.empty() ? code : message}};
  if (extra.is_object()) {
    // emplace keeps a member that already exists, so extra can add members but cannot replace
    // success, errCode or error.
    for (auto it = extra.begin(); it != extra.end(); ++it) env.emplace(it.key(), it.value());
  }
  return httpx::EncodeJSON(env).value_or(R"({"success":false,"errCode":"Unknown","error":"Unknown"})");
}

void Write(httpx::ResponseWriter& w, int status, const std::string& body) {
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  // Answers can carry tokens, as those of login and refresh do, so caches must not keep them.
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(body);
}

void WriteError(httpx::ResponseWriter& w, const base::Error& e) {
  if (const base::Error* api = e.Find(base::ErrorKind::kApi)) {
    // The header is set only for an integer retryAfter in an object. The member also stays in the
    // body, since extra is passed on to Refuse.
    if (auto ra = api->extra().is_object() ? api->extra().find("retryAfter") : api->extra().end();
        api->extra().is_object() && ra != api->extra().end() && ra->is_number_integer()) {
      w.header().Set("Retry-After", std::to_string(ra->get<int64_t>()));
    }
    // A status of 0 marks a refusal of the protocol itself: it goes out as 200 and the client must
    // read errCode.
    return Write(w, api->status() ? api->status() : 200, Refuse(api->code(), api->message(), api->extra()));
  }
  // The detail of an internal error goes to the log only; the client gets a fixed text.
  base::Log("sync service: " + e.Text());
  Write(w, 500, Refuse("Unknown", "internal error"));
}

base::Error BadRequest(std::string message) { return base::Error::Api(400, "BadRequest", std::move(message)); }

// Compares ASCII ranges directly, so the outcome does not depend on the locale, and each byte of a
// non-ASCII character fails. An empty id is not valid.
bool ValidID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char ch : id) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
              ch == '_' || ch == ':' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

// A null member counts as absent, and an optional absent one reads as "". Callers therefore cannot
// tell "absent" from "empty". Required only asks for presence: an empty string passes here. The
// limit counts bytes of the decoded string.
Result<std::string> String(const json& body, const char* key, bool required, size_t max) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) {
    if (required) return base::Fail(BadRequest(std::string(key) + " is required"));
    return std::string();
  }
  if (!it->is_string()) return base::Fail(BadRequest(std::string(key) + " must be a string"));
  std::string s = it->get<std::string>();
  if (s.size() > max) return base::Fail(BadRequest(std::string(key) + " is too long"));
  return s;
}

// Adds the character check to String, which is also what turns away an empty id.
Result<std::string> ID(const json& body, const char* key) {
  auto s = String(body, key, true, 128);
  if (!s) return s;
  if (!ValidID(*s)) return base::Fail(BadRequest(std::string(key) + " is not a valid id"));
  return s;
}

}  // namespace wire

namespace {

// The hash is written through Storage::SetPassword but read back by this key, so the two must
// refer to the same setting.
constexpr const char* kPasswordKey = "password_hash";
constexpr size_t kAuthBodyLimit = 64 * 1024;
constexpr const char* kServerIdKey = "server_id";

std::string DbPath(const std::string& dataDir) { return (std::filesystem::path(dataDir) / kDatabaseFile).string(); }
std::string AttachmentDir(const std::string& dataDir) {
  return (std::filesystem::path(dataDir) / kAttachmentDir).string();
}

// The address part of "ip:port" or "[v6]:port".
std::string HostOf(const std::string& addr) {
  // For "[v6]:80" the bracket closes at index 3, so two characters from index 1 are taken: "v6".
  // Without the closing bracket the text is returned whole.
  if (addr.starts_with("[")) {
    auto end = addr.find(']');
    return end == std::string::npos ? addr : addr.substr(1, end - 1);
  }
  // Cuts at the last colon, so an IPv6 address has to arrive in brackets.
  auto colon = addr.rfind(':');
  return colon == std::string::npos ? addr : addr.substr(0, colon);
}

// A request without a language counts as Chinese; the prefix test also takes regional forms such
// as "zh-CN".
bool Chinese(const std::string& lang) { return lang.empty() || lang.starts_with("zh"); }

// addr in its canonical numeric form; "" when it is no IP address.
std::string CanonicalIP(const std::string& addr) {
  // 16 bytes hold an IPv6 address; an IPv4 one uses the first 4.
  unsigned char b[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, addr.c_str(), b) == 1) return inet_ntop(AF_INET, b, out, sizeof out) ? out : "";
  // The round trip through binary gives one spelling per address (lower case, zeros compressed),
  // which lets trusted_ be searched by plain string comparison.
  if (inet_pton(AF_INET6, addr.c_str(), b) == 1) return inet_ntop(AF_INET6, b, out, sizeof out) ? out : "";
  return "";
}

// The address of one hop as Forwarded's for= or X-Forwarded-For writes it:
// quoted or not, an IPv6 address in brackets, either with a port.
std::string HopAddress(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  // The quotes must go first, since the bracket and port of a quoted IPv6 hop are inside them.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  if (v.starts_with("[")) {
    auto end = v.find(']');
    return end == std::string_view::npos ? "" : CanonicalIP(std::string(v.substr(1, end - 1)));
  }
  // A bare IPv6 address has at least two colons, so exactly one means a port follows. Cutting at
  // the first colon regardless would destroy bare IPv6 hops.
  if (std::count(v.begin(), v.end(), ':') == 1) v = v.substr(0, v.find(':'));  // IPv4 with a port
  return CanonicalIP(std::string(v));
}

// The hops the proxies recorded, the nearest last: Forwarded's for= values
// when the header is there, else X-Forwarded-For.
std::vector<std::string> ForwardedHops(const httpx::Headers& h) {
  std::vector<std::string> hops;
  // Calls each for empty pieces as well: "a,,b" gives three. In X-Forwarded-For the empty one
  // becomes an "" hop, which ends the walk in PeerOf.
  auto split = [](std::string_view s, char sep, auto&& each) {
    while (true) {
      auto i = s.find(sep);
      each(s.substr(0, i));
      if (i == std::string_view::npos) break;
      s.remove_prefix(i + 1);
    }
  };
  const auto fwd = h.Values("Forwarded");
  // The mere presence of Forwarded decides. If it has no for= value, the list stays empty and
  // X-Forwarded-For is still not consulted.
  if (!fwd.empty()) {
    for (const std::string& line : fwd) {
      split(line, ',', [&](std::string_view element) {
        split(element, ';', [&](std::string_view pair) {
          while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
          // The parameter name is matched without regard to case and needs at least one character
          // after "for="; other parameters, such as proto=, add no hop.
          if (pair.size() > 4 && httpx::EqualFold(pair.substr(0, 4), "for=")) hops.push_back(HopAddress(pair.substr(4)));
        });
      });
    }
    return hops;
  }
  // Repeated header lines are joined in their order, so the last hop of the last line is the
  // nearest one.
  for (const std::string& line : h.Values("X-Forwarded-For")) {
    split(line, ',', [&](std::string_view hop) { hops.push_back(HopAddress(hop)); });
  }
  return hops;
}

// The limiter's key of a client: an IPv6 client counts by its /64, which
// one subscriber usually holds whole.
std::string LimiterKey(const std::string& client) {
  unsigned char b[16];
  char out[INET6_ADDRSTRLEN];
  // IPv4 addresses, and text that is no address, serve as their own key.
  if (inet_pton(AF_INET6, client.c_str(), b) != 1) return client;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // An IPv4-mapped address starts with 80 zero bits. Clearing its lower half would put every such
  // client under one shared key, so it is kept whole.
  if (std::memcmp(b, mapped, 12) == 0) return client;
  // Clears bytes 8 to 15, so two addresses that differ only in their last 64 bits yield the same
  // key. The "/64" suffix keeps that key apart from a single address.
  std::memset(b + 8, 0, 8);
  return inet_ntop(AF_INET6, b, out, sizeof out) ? std::string(out) + "/64" : client;
}

}  // namespace

Result<void> InitPassword(const std::string& dataDir, std::string_view password, const ScryptParams& params) {
  // Checked before anything is created, so a refused password leaves no directory or database
  // behind. The length is counted in bytes.
  if (password.size() < 8) return base::Fail("the password must have at least 8 characters");
  if (auto r = base::fs::MkdirAll(dataDir, 0700); !r) return r;
  auto st = OpenSQLite(DbPath(dataDir));
  if (!st) return base::Fail(st.error());
  return InitPassword(**st, password, params);
}

Result<void> InitPassword(Storage& st, std::string_view password, const ScryptParams& params) {
  if (password.size() < 8) return base::Fail("the password must have at least 8 characters");
  auto hash = HashPassword(password, params);
  if (!hash) return base::Fail(hash.error());
  auto id = st.GetMeta(kServerIdKey);
  if (!id) return base::Fail(id.error());
  // An id that exists is kept, so changing the password does not change the service's identity. On
  // first use the id is written before the password: if the second write fails, New still refuses
  // the storage instead of starting without an id.
  if (id->empty()) {
    if (auto r = st.SetMeta(kServerIdKey, "tessiv-sync-" + model::NewID()); !r) return r;
  }
  return st.SetPassword(*hash);
}

Result<std::unique_ptr<Service>> Service::Open(Options opt) {
  // The attachment folder first, which makes the data directory for the
  // database too ("" stays the working directory); New finds it in place.
  if (auto r = base::fs::MkdirAll(AttachmentDir(opt.dataDir), 0700); !r) return base::Fail(r.error());
  auto st = OpenSQLite(DbPath(opt.dataDir));
  if (!st) return base::Fail(st.error());
  // opt is moved away only here, after its dataDir has served for both paths.
  return New(std::move(opt), std::move(*st));
}

Result<std::unique_ptr<Service>> Service::New(Options opt, std::unique_ptr<Storage> st) {
  if (!st) return base::Fail("no storage given");
  if (auto r = base::fs::MkdirAll(AttachmentDir(opt.dataDir), 0700); !r) return base::Fail(r.error());
  auto hash = st->GetMeta(kPasswordKey);
  if (!hash) return base::Fail(hash.error());
  // GetMeta gives an empty string for a setting that was never stored, which is taken as "no
  // password yet".
  if (hash->empty()) return base::Fail("no password is set: run tessiv-sync -init first");
  auto id = st->GetMeta(kServerIdKey);
  if (!id) return base::Fail(id.error());
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Service>(new Service(std::move(opt), std::move(st), *id));
}

// The limiter is built from the member opt_, because the parameter has been moved from by then.
// This relies on opt_ being declared before limiter_ in the class.
Service::Service(Options opt, std::unique_ptr<Storage> st, std::string serverId)
    : opt_(std::move(opt)), st_(std::move(st)), serverId_(std::move(serverId)), limiter_(opt_.limiter) {
  for (const auto& p : opt_.trustedProxies) {
    // Entries that are not numeric addresses, such as host names, are left out of the set.
    if (auto ip = CanonicalIP(p); !ip.empty()) trusted_.insert(ip);
  }
}

Service::~Service() { fanout_.CloseAll(); }

// Gives the address that Login counts attempts by and that the log lines show. Headers are
// consulted only when the connection itself comes from a trusted proxy.
std::string Service::PeerOf(const httpx::Request& req) const {
  const std::string host = HostOf(opt_.peerOf ? opt_.peerOf(req.remote_addr) : req.remote_addr);
  const std::string peer = CanonicalIP(host);
  if (peer.empty() || !trusted_.contains(peer)) return host;
  // From a trusted proxy: the nearest hop that is not one of them. A hop
  // that is no address (e.g. "unknown") ends the walk: what lies beyond it
  // was written by someone not trusted.
  const auto hops = ForwardedHops(req.headers);
  // With proxies A and B trusted, a connection from B and the hops "X, C, A", the walk skips A and
  // returns C. X is never looked at, as C could have sent any text there.
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    if (it->empty()) return peer;
    if (!trusted_.contains(*it)) return *it;
  }
  // No hops, or only trusted ones: the proxy's own address is the best answer left.
  return peer;
}

// Transfer paths have a further slash, so with an unsupported method they do not reach the action
// branch and end as 404. A known or unknown action with a wrong method gets 405.
void Service::Handle(httpx::Request& req, httpx::ResponseWriter& w) {
  const std::string& path = req.path;
  if (path == "/healthz" && (req.method == "GET" || req.method == "HEAD")) {
    return httpx::WriteText(w, 200, "ok");
  }
  if (path.starts_with("/v1/transfer/up/") && (req.method == "PUT" || req.method == "POST")) {
    // 16 is the length of "/v1/transfer/up/", as 18 is that of the download prefix below; both
    // must change with the text. The upload key is passed on undecoded.
    return ServeUpload(req, w, path.substr(16));
  }
  if (path.starts_with("/v1/transfer/down/") && (req.method == "GET" || req.method == "HEAD")) {
    auto id = httpx::PercentDecode(path.substr(18));
    // An id that cannot be percent-decoded is passed on as an empty one.
    return ServeDownload(req, w, id.value_or(""));
  }
  // The search starts at index 4, past the slash of "/v1/", so "/v1/devices.list" is an action and
  // "/v1/a/b" is not.
  if (path.starts_with("/v1/") && path.find('/', 4) == std::string::npos) {
    if (req.method != "POST") {
      w.header().Set("Allow", "POST");
      return wire::Write(w, 405, wire::Refuse("BadRequest", "actions are POSTed"));
    }
    return ServeAction(req, w, path.substr(4));
  }
  wire::Write(w, 404, wire::Refuse("NotFound", "not found"));
}

// Checks run from cheap to costly: name, token, size, syntax, shape. An unknown action is
// therefore refused before the token is looked at.
void Service::ServeAction(httpx::Request& req, httpx::ResponseWriter& w, const std::string& action) {
  static const std::map<std::string, Action, std::less<>> kActions = {
      {"auth.login", &Service::Login},
      {"auth.refresh", &Service::Refresh},
      {"devices.list", &Service::ListDevices},
      {"devices.revoke", &Service::RevokeDevice},
      {"account.info", &Service::AccountInfo},
      {"sessions.list", &Service::ListSessions},
      {"sessions.create", &Service::CreateSession},
      {"sessions.get", &Service::GetSession},
      {"sessions.claim", &Service::ClaimSession},
      {"sessions.turn.append", &Service::AppendTurn},
      {"sessions.turn.answer", &Service::AnswerTurn},
      {"sessions.rename", &Service::RenameSession},
      {"sessions.delete", &Service::DeleteSession},
      {"sessions.deleteAll", &Service::DeleteAll},
      {"attachments.head", &Service::HeadAttachment},
      {"attachments.getUploadUrl", &Service::UploadURL},
      {"attachments.finishUpload", &Service::FinishUpload},
      {"attachments.getDownloadUrl", &Service::DownloadURL},
  };
  // The stream is no table entry because it writes its own response instead of returning a Result
  // to wrap.
  const bool isStream = action == "stream";
  auto it = kActions.find(action);
  if (!isStream && it == kActions.end()) {
    // The echoed name is cut to 100 bytes, as it is the caller's own text of any length.
    return wire::Write(w, 404, wire::Refuse("UnknownAction", "unknown action " + action.substr(0, 100)));
  }
  // The token is checked before the body is read, so only a paired device
  // can make the service read a large body; a login or refresh is small.
  const bool isAuth = action.starts_with("auth.");
  std::string device;
  if (!isAuth) {
    auto dev = Authenticate(req);
    if (!dev) return wire::WriteError(w, dev.error());
    device = *dev;
  }
  auto raw = httpx::ReadAll(*req.body, isAuth ? kAuthBodyLimit : opt_.maxActionBody);
  if (!raw) return wire::Write(w, 413, wire::Refuse("BadRequest", "request body too large"));
  // An empty body counts as {}, so actions without parameters can be posted without one.
  auto parsed = raw->empty() ? Result<json>(json::object()) : wire::ParseBody(*raw, opt_.maxBodyValues);
  if (!parsed) return wire::WriteError(w, parsed.error());
  // The parsed value owns its strings, so the text is no longer needed. Dropping it keeps a body
  // of up to maxActionBody from occupying memory twice while the action runs.
  raw->clear();
  raw->shrink_to_fit();
  json body = std::move(*parsed);
  // ParseBody accepts any JSON value; a body such as [1] is refused only here.
  if (!body.is_object()) return wire::Write(w, 400, wire::Refuse("BadRequest", "the body must be a JSON object"));
  if (isStream) return ServeStream(req, w, device);
  // Call refers to the request instead of copying it, so it must not outlive this function.
  Call c{req, device, std::move(body), req.headers.Get("X-Language")};
  Result<json> out = base::Fail("unreachable");
  try {
    out = (this->*(it->second))(c);
  } catch (const std::exception& e) {  // a JSON member of an unexpected type
    out = base::Fail(wire::BadRequest(e.what()));
  }
  if (!out) return wire::WriteError(w, out.error());
  wire::Write(w, 200, wire::Ok(std::move(*out)));
}

// Follows the token to its device: header, hash, stored token, kind, expiry, then the device's own
// state. Both records are read for each request, so a revocation counts from the next one on.
Result<std::string> Service::Authenticate(const httpx::Request& req) {
  const std::string h = req.headers.Get("Authorization");
  // "Bearer " has 7 characters, so a longer header has at least one character of token.
  if (h.size() <= 7 || !httpx::EqualFold(std::string_view(h).substr(0, 7), "Bearer ")) {
    return base::Fail(Refusal("Unauthorized", "missing access token"));
  }
  auto tok = st_->FindToken(SHA256Hex(std::string_view(h).substr(7)));
  if (!tok) return base::Fail(tok.error());
  // Without the kind check a refresh token, which lives far longer, would work as an access token.
  if (!*tok || (*tok)->kind != "access") return base::Fail(Refusal("Unauthorized", "invalid access token"));
  const int64_t now = model::NowMS();
  // A separate code from "Unauthorized", so the client can tell that a refresh may help.
  if ((*tok)->expiresAt <= now) return base::Fail(Refusal("TokenExpired", "access token expired"));
  auto dev = st_->GetDevice((*tok)->deviceId);
  if (!dev) return base::Fail(dev.error());
  if (!*dev || (*dev)->revokedAt > 0) return base::Fail(Refusal("Unauthorized", "device revoked"));
  // Refreshes lastSeen only when it is more than a minute old: 45 s after the last update nothing
  // is written, after 61 s it is. This spares a write per request, and its failure does not fail
  // the request.
  if (now - (*dev)->lastSeen > 60'000) (void)st_->TouchDevice((*dev)->id, now);
  return (*dev)->id;
}

// Creates tokens but stores none. The plain text goes into the returned answer and the hashes into
// *tokens, which the caller has to store; until then the new tokens are not recognised.
Result<json> Service::IssueTokens(const std::string& device, bool refreshToo, std::vector<Token>* tokens) {
  const int64_t now = model::NowMS();
  std::string access = NewToken();
  // Lifetimes are in seconds and the clock in milliseconds, hence the factor: 3600 becomes
  // 3,600,000. The client is told the seconds.
  tokens->push_back(Token{SHA256Hex(access), "access", device, now + opt_.accessLifetimeSec * 1000});
  json out = {{"accessToken", access}, {"expiresIn", opt_.accessLifetimeSec}};
  if (refreshToo) {
    std::string refresh = NewToken();
    tokens->push_back(Token{SHA256Hex(refresh), "refresh", device, now + opt_.refreshLifetimeSec * 1000});
    out["refreshToken"] = refresh;
  }
  return out;
}

void Service::Publish(const json& event, const std::string& except) {
  // The framing of server-sent events: a "data: " line, with the blank line ending the event.
  fanout_.Publish("data: " + wire::Ok(event) + "\n\n", except);
}

// Takes a limiter attempt and a hashing slot, verifies the password, then stores device and tokens
// together. Each early exit up to the verdict must return what it holds; a wrong password is the
// one outcome that keeps the attempt counted.
Result<json> Service::Login(Call& c) {
  const std::string peer = PeerOf(c.req);
  const std::string key = LimiterKey(peer);
  // The seconds go into extra as well, from where WriteError copies them to the Retry-After
  // header.
  auto limited = [&](int retry) {
    return base::Fail(base::Error::Api(
        429, "RateLimited",
        Chinese(c.language) ? "登录尝试过多，请 " + std::to_string(retry) + " 秒后再试"
                            : "too many login attempts; try again in " + std::to_string(retry) + " s",
        json{{"retryAfter", retry}}));
  };
  // The attempt is counted before the password is hashed, so logins sent
  // in parallel cannot pass the limit; a right password gives it back.
  int retry = 0;
  if (!limiter_.Take(key, &retry)) return limited(retry);
  // Not required, so a missing password reads as "" and is verified like any other.
  auto password = wire::String(c.body, "password", false, 4096);
  if (!password) {
    limiter_.Refund(key);
    return base::Fail(password.error());
  }
  // The hash runs one at a time: a few wait for it, more are sent away at
  // once, so a right password never waits behind a long queue.
  if (hashing_.fetch_add(1) >= opt_.maxHashing) {
    hashing_.fetch_sub(1);
    limiter_.Refund(key);
    return limited(1);
  }
  // The hash is read at every login, so a password set with -init while
  // the service runs counts at once.
  Result<std::string> stored = base::Fail("unread");
  bool ok = false;
  {
    // The lock covers only reading and checking the hash; device and tokens are stored after it is
    // released.
    std::lock_guard lk(hashMu_);
    stored = st_->GetMeta(kPasswordKey);
    if (stored) ok = VerifyPassword(*password, *stored);
  }
  // Released before either failure return, as a slot that is not given back would lower the limit
  // until a restart.
  hashing_.fetch_sub(1);
  if (!stored) {
    limiter_.Refund(key);
    return base::Fail(stored.error());
  }
  if (!ok) {
    base::Log("sync service: refused a login from " + peer);
    return base::Fail(Refusal("InvalidPassword", Chinese(c.language) ? "密码错误" : "wrong password"));
  }
  limiter_.Refund(key);
  // value() throws when deviceId is present but not a string; ServeAction turns that into a 400.
  std::string id = c.body.value("deviceId", "");
  // The new id is returned in the answer, so the device can send it at its next login and remain
  // the same device.
  if (id.empty()) id = model::NewID();
  if (!wire::ValidID(id)) return base::Fail(wire::BadRequest("deviceId is not a valid id"));
  auto name = wire::String(c.body, "name", false, 200);
  if (!name) return base::Fail(name.error());
  auto platform = wire::String(c.body, "platform", false, 50);
  if (!platform) return base::Fail(platform.error());
  const int64_t now = model::NowMS();
  std::vector<Token> tokens;
  auto out = IssueTokens(id, true, &tokens);
  if (!out) return out;
  auto old = st_->GetDevice(id);
  if (!old) return base::Fail(old.error());
  // A device that logs in again keeps its first createdAt.
  Device d{id, *name, *platform, *old ? (*old)->createdAt : now, now, 0};
  // The tokens become valid with this call; if it fails, the answer holding them is dropped.
  if (auto r = st_->LoginDevice(d, tokens); !r) return base::Fail(r.error());
  (*out)["deviceId"] = id;
  (*out)["serverId"] = serverId_;
  return out;
}

// Every refresh replaces the refresh token too, so each can be used once. That is what makes a
// second use recognisable.
Result<json> Service::Refresh(Call& c) {
  auto token = wire::String(c.body, "refreshToken", false, 4096);
  if (!token) return base::Fail(token.error());
  const std::string hash = SHA256Hex(*token);
  if (token->empty()) return base::Fail(Refusal("Unauthorized", "invalid refresh token"));
  auto tok = st_->FindToken(hash);
  if (!tok) return base::Fail(tok.error());
  // An unknown hash may belong to a token already spent, so RefuseRefresh looks into it before
  // refusing.
  if (!*tok || (*tok)->kind != "refresh") return RefuseRefresh(c, hash);
  // Not "TokenExpired" as in Authenticate: no further refresh can help, only a login.
  if ((*tok)->expiresAt <= model::NowMS()) return base::Fail(Refusal("Unauthorized", "invalid refresh token"));
  auto dev = st_->GetDevice((*tok)->deviceId);
  if (!dev) return base::Fail(dev.error());
  if (!*dev || (*dev)->revokedAt > 0) return base::Fail(Refusal("Unauthorized", "device revoked"));
  std::vector<Token> tokens;
  auto out = IssueTokens((*dev)->id, true, &tokens);
  if (!out) return out;
  // The checks above do not reserve the token, so two callers can both get here with it. The
  // storage decides which one spends it, and the other's new tokens are never stored.
  auto spent = st_->RotateRefresh(hash, tokens);
  if (!spent) return base::Fail(spent.error());
  if (!*spent) return RefuseRefresh(c, hash);  // spent meanwhile by another caller
  return out;
}

Result<json> Service::RefuseRefresh(Call& c, const std::string& hash) {
  // A spent token presented again: two holders share the chain, and the
  // service cannot tell which one is the device. Both lose it; the device
  // logs in again with the password.
  auto device = st_->RevokeReusedRefresh(hash, model::NowMS());
  if (!device) return base::Fail(device.error());
  // An empty device means the hash was no spent token. The client gets the same refusal either
  // way.
  if (!device->empty()) {
    fanout_.CloseDevice(*device);
    base::Log("sync service: a spent refresh token of device " + *device + " was used again from " + PeerOf(c.req) +
              "; the device's tokens are revoked");
  }
  return base::Fail(Refusal("Unauthorized", "invalid refresh token"));
}

Result<json> Service::ListDevices(Call& c) {
  auto list = st_->ListDevices();
  if (!list) return base::Fail(list.error());
  json devices = json::array();
  for (const auto& d : *list) {
    devices.push_back({{"deviceId", d.id}, {"name", d.name}, {"platform", d.platform},
                       {"lastSeen", d.lastSeen}, {"current", d.id == c.device}});
  }
  return json{{"currentDeviceId", c.device}, {"devices", std::move(devices)}};
}

Result<json> Service::RevokeDevice(Call& c) {
  auto id = wire::ID(c.body, "deviceId");
  if (!id) return base::Fail(id.error());
  auto found = st_->RevokeDevice(*id, model::NowMS());
  if (!found) return base::Fail(found.error());
  if (!*found) return base::Fail(Refusal("DeviceNotFound", "no such device"));
  // Comes after the revocation: closing the streams first would let the device reconnect with a
  // token that is still valid. Closing is needed because ServeAction checks the token just once,
  // before the stream starts.
  fanout_.CloseDevice(*id);
  // Null, so the answer has no "data" member.
  return json();
}

// Gives name and value pairs ready for display, with the labels and the attachment text in the
// caller's language.
Result<json> Service::AccountInfo(Call& c) {
  auto stats = st_->GetStats();
  if (!stats) return base::Fail(stats.error());
  auto devices = st_->ListDevices();
  if (!devices) return base::Fail(devices.error());
  const bool zh = Chinese(c.language);
  char mib[32];
  // 1 << 20 is the bytes of one MiB: 1,572,864 bytes print as "1.5 MiB".
  std::snprintf(mib, sizeof mib, "%.1f MiB", static_cast<double>(stats->attachmentBytes) / (1 << 20));
  json items = json::array({
      {{"name", zh ? "服务" : "Service"}, {"value", serverId_}},
      {{"name", zh ? "设备" : "Devices"}, {"value", std::to_string(devices->size())}},
      {{"name", zh ? "会话" : "Sessions"}, {"value", std::to_string(stats->sessions)}},
      {{"name", zh ? "附件" : "Attachments"},
       {"value", std::to_string(stats->attachments) + (zh ? " 个，" : " files, ") + mib}},
  });
  return json{{"items", std::move(items)}};
}

// The database is cleaned first and the folder walked last, so files of uploads that have just
// expired are already gone by then.
Result<void> Service::Sweep(bool orphans) {
  const int64_t now = model::NowMS();
  if (auto r = st_->DeleteExpiredTokens(now); !r) return r;
  auto expired = st_->TakeExpiredUploads(now);
  if (!expired) return base::Fail(expired.error());
  for (const auto& t : *expired) {
    // An upload without a path has no file to remove.
    if (!t.path.empty()) RemoveFile(t.path);
  }
  if (!orphans) return {};
  auto refs = st_->ReferencedPaths();
  if (!refs) return base::Fail(refs.error());
  // Recorded paths are relative to the data directory, and so is rel below; a different base on
  // either side would make every file look unreferenced.
  std::set<std::string> keep(refs->begin(), refs->end());
  const std::filesystem::path root(opt_.dataDir);
  std::error_code ec;
  // The error_code forms do not throw: a folder that cannot be opened just ends the walk, and
  // Sweep still succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(root / kAttachmentDir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string rel = std::filesystem::relative(it->path(), root, ec).string();
    if (!keep.contains(rel)) {
      base::Log("sync service: removing unreferenced file " + rel);
      std::filesystem::remove(it->path(), ec);
    }
  }
  return {};
}

void Service::RemoveFile(const std::string& relPath) {
  // Joined with an empty path, the target would be the data directory itself.
  if (relPath.empty()) return;
  std::error_code ec;
  // Best effort: a file that is already gone is no error, and other failures are not reported.
  std::filesystem::remove(std::filesystem::path(opt_.dataDir) / relPath, ec);
}

}  // namespace syncsvr
