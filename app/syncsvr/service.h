// Service: the sync service behind one HTTP handler.
//
//   POST /v1/<action>          an action: JSON object in, envelope out
//   POST /v1/stream            the event stream of the calling device
//   PUT  /v1/transfer/up/<key> the bytes of an upload handed out by
//                              attachments.getUploadUrl
//   GET  /v1/transfer/down/<id> the bytes of a finished attachment
//   GET  /healthz              "ok" (for supervisors and proxies)
//
// Answers: {success, data} on success; {success: false, errCode, error} on a
// refusal, with status 200 for the refusals of the protocol (token, owner
// and tree rules), 400 "BadRequest" for a malformed request, 404
// "UnknownAction", 429 "RateLimited" (with Retry-After) and 500 "Unknown"
// for a storage failure. Every action but auth.* needs "Authorization:
// Bearer <access token>"; a missing, unknown or revoked token is
// "Unauthorized", an expired one "TokenExpired".
//
// One account per service: the password set by InitPassword; every device
// that logs in with it joins the account.
//
// Thread-safe: Handle runs on the server's connection threads; the storage
// serialises its own operations; an event stream holds its connection
// thread for its life.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/error.h"
#include "core/httpx/http.h"
#include "syncsvr/auth.h"
#include "syncsvr/events.h"
#include "syncsvr/storage.h"

namespace syncsvr {

inline constexpr int kProtocol = 1;
inline constexpr const char* kDatabaseFile = "sync.db";
inline constexpr const char* kAttachmentDir = "attachments";

struct Options {
  // The data directory. Attachment bytes are files under
  // <dataDir>/attachments, which the storage records by their path relative
  // to it; Open also keeps the SQLite database there (sync.db).
  std::string dataDir;
  int64_t accessLifetimeSec = 3600;
  int64_t refreshLifetimeSec = 180LL * 24 * 3600;  // renewed by every refresh
  int64_t maxAttachmentBytes = 64LL << 20;
  int64_t uploadLifetimeSec = 3600;
  // Upload instructions ask for a multipart form (POST, with the fields id,
  // sessionId, name, mime and the part "file") instead of the raw bytes
  // (PUT). The upload endpoint takes either form whatever this says.
  bool multipartUploads = false;
  size_t maxActionBody = 32u << 20;
  // One turn record (question and attachments, without its answer) and one
  // answer record, as JSON text; larger ones are refused with 413.
  size_t maxTurnBytes = 8u << 20;
  size_t maxAnswerBytes = 8u << 20;
  // JSON values (objects, arrays, strings, numbers...) in one request body:
  // the parse stops at the first one past it (413), so a body of tiny
  // values cannot take gigabytes once decoded.
  size_t maxBodyValues = 1u << 18;
  // Event streams of one device open at once; a new one ends its oldest.
  int maxStreamsPerDevice = 2;
  std::chrono::milliseconds pingInterval{20000};
  LoginLimiter::Options limiter;
  // Logins whose password is being hashed or waits for the hash (one at a
  // time, each takes 32 MiB); one more is answered 429 at once.
  int maxHashing = 4;
  // The client address of a connection as the server saw it ("ip:port"):
  // connections relayed by the TLS front map to the address of their real
  // peer. Unset: the address itself.
  std::function<std::string(const std::string& remoteAddr)> peerOf;
  // Numeric addresses of reverse proxies in front: for a connection from
  // one of them the client address is the nearest hop of Forwarded (or,
  // without it, X-Forwarded-For) that is not itself a trusted proxy. From
  // any other peer those headers are ignored.
  std::vector<std::string> trustedProxies;
};

// Stores the account password (hashed) in the data directory's database,
// creating both when missing, and gives the service its id on first use.
// Changing the password ends every device's tokens (devices log in again);
// a running service checks logins against the new one at once.
base::Result<void> InitPassword(const std::string& dataDir, std::string_view password,
                                const ScryptParams& params = {});
// The same for any storage: the password hash and, on first use, the
// service's id go into its settings, where Service::New reads them.
base::Result<void> InitPassword(Storage& st, std::string_view password, const ScryptParams& params = {});

class Service {
 public:
  // Opens the SQLite database of the data directory (<dataDir>/sync.db,
  // both created when missing) and makes the service over it with New;
  // fails when it has no password yet.
  static base::Result<std::unique_ptr<Service>> Open(Options opt);
  // The service over the given storage, which it owns from here on and
  // calls from every connection thread at once (the storage serialises its
  // own operations). Everything the service keeps about the account comes
  // from the storage: the password hash (read at every login, so a new
  // one counts at once) and the service's id (read once, here), devices, tokens, sessions, the records of
  // attachments and uploads. Options supply the rest; of the data directory
  // only <dataDir>/attachments is used (created when missing), for the
  // attachment bytes the storage's records point to, so services sharing
  // one storage must see the same directory there. Fails when the storage
  // is null or has no password yet.
  static base::Result<std::unique_ptr<Service>> New(Options opt, std::unique_ptr<Storage> storage);
  ~Service();

  void Handle(httpx::Request& req, httpx::ResponseWriter& w);
  httpx::Handler Handler() {
    return [this](httpx::Request& req, httpx::ResponseWriter& w) { Handle(req, w); };
  }

  // Ends every open event stream (before the server shuts down).
  void CloseStreams() { fanout_.CloseAll(); }
  // Drops expired tokens and uploads with their files; with orphans also
  // the files of the attachment folder that nothing refers to (left by a
  // kill between writing a file and recording it): only at start-up.
  base::Result<void> Sweep(bool orphans);

  const std::string& serverId() const { return serverId_; }
  int openStreams() const { return fanout_.Count(); }

 private:
  struct Call {
    httpx::Request& req;
    std::string device;  // "" for auth.*
    nlohmann::json body;
    std::string language;
  };
  using Action = base::Result<nlohmann::json> (Service::*)(Call&);

  Service(Options opt, std::unique_ptr<Storage> st, std::string serverId);

  // The device of the request's bearer token, or the refusal.
  base::Result<std::string> Authenticate(const httpx::Request& req);
  // The client's address (numeric, without port), through trusted proxies.
  std::string PeerOf(const httpx::Request& req) const;
  void Publish(const nlohmann::json& event, const std::string& except);
  base::Result<nlohmann::json> IssueTokens(const std::string& device, bool refreshToo,
                                           std::vector<Token>* tokens);

  // service.cc: accounts and devices.
  base::Result<nlohmann::json> Login(Call& c);
  base::Result<nlohmann::json> Refresh(Call& c);
  // The refusal of a refresh token that is not a live one; a spent one
  // ends its device's tokens and streams.
  base::Result<nlohmann::json> RefuseRefresh(Call& c, const std::string& hash);
  base::Result<nlohmann::json> ListDevices(Call& c);
  base::Result<nlohmann::json> RevokeDevice(Call& c);
  base::Result<nlohmann::json> AccountInfo(Call& c);
  // sessions.cc
  base::Result<nlohmann::json> ListSessions(Call& c);
  base::Result<nlohmann::json> CreateSession(Call& c);
  base::Result<nlohmann::json> GetSession(Call& c);
  base::Result<nlohmann::json> ClaimSession(Call& c);
  base::Result<nlohmann::json> AppendTurn(Call& c);
  base::Result<nlohmann::json> AnswerTurn(Call& c);
  base::Result<nlohmann::json> RenameSession(Call& c);
  base::Result<nlohmann::json> DeleteSession(Call& c);
  base::Result<nlohmann::json> DeleteAll(Call& c);
  base::Result<nlohmann::json> DeleteIds(const std::vector<std::string>& ids, const std::string& device,
                                         bool oneSession);
  // transfer.cc
  base::Result<nlohmann::json> HeadAttachment(Call& c);
  base::Result<nlohmann::json> UploadURL(Call& c);
  base::Result<nlohmann::json> FinishUpload(Call& c);
  base::Result<nlohmann::json> DownloadURL(Call& c);
  void ServeUpload(httpx::Request& req, httpx::ResponseWriter& w, const std::string& key);
  void ServeDownload(httpx::Request& req, httpx::ResponseWriter& w, const std::string& id);
  void RemoveFile(const std::string& relPath);
  // stream.cc
  void ServeStream(httpx::Request& req, httpx::ResponseWriter& w, const std::string& device);

  void ServeAction(httpx::Request& req, httpx::ResponseWriter& w, const std::string& action);

  const Options opt_;
  std::unique_ptr<Storage> st_;
  const std::string serverId_;
  std::set<std::string> trusted_;  // opt_.trustedProxies in canonical form
  LoginLimiter limiter_;
  std::mutex hashMu_;  // one password hash at a time (each takes 32 MiB)
  std::atomic<int> hashing_{0};  // logins hashing or waiting for hashMu_
  Fanout fanout_;
};

// Envelopes and refusals shared by the service's files.
namespace wire {
// Nesting a request body may have: objects and arrays inside one another,
// the body itself counting as one (the app's limit too).
inline constexpr int kMaxJSONDepth = 128;
// Parses a request body: one JSON value nested at most kMaxJSONDepth
// levels (an escaped lone surrogate decodes to U+FFFD). The parse stops at
// the first container past the limit, so deeper text never becomes a value
// whose copies would recurse once per level.
// Past maxValues values (objects, arrays and scalars) the parse stops too
// and the error is a 413.
base::Result<nlohmann::json> ParseBody(std::string_view text, size_t maxValues);
// The success envelope; data is moved into it, never copied.
std::string Ok(nlohmann::json data);
// The refusal envelope; the members of extra (an object) are added to it.
std::string Refuse(const std::string& code, const std::string& message, const nlohmann::json& extra = nullptr);
void Write(httpx::ResponseWriter& w, int status, const std::string& body);
// Writes the error as its envelope: API errors with their status, code and
// extra members (a "retryAfter" also as the Retry-After header), anything
// else as 500 "Unknown".
void WriteError(httpx::ResponseWriter& w, const base::Error& e);
base::Error BadRequest(std::string message);
// A required string member: present, a string, at most max bytes, and (when
// idLike) 1..128 bytes of letters, digits and ._:-.
base::Result<std::string> String(const nlohmann::json& body, const char* key, bool required,
                                 size_t max = 1 << 16);
base::Result<std::string> ID(const nlohmann::json& body, const char* key);
bool ValidID(std::string_view id);
}  // namespace wire

}  // namespace syncsvr
