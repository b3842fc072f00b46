// FakeSync: a stand-in for the sync service, served over real HTTP on a
// loopback port by the project's own server. It speaks the service's wire
// protocol (POST /v1/<action> with the answer envelope, the event stream at
// POST /v1/stream, transfer URLs for attachment bytes) and keeps real state:
// accounts, devices, rotating refresh tokens, sessions with their turns and
// answers, attachments.
//
// Refusals it makes on its own (errCode in a 200 envelope unless
// SetAuthErrorStatus says otherwise for token refusals):
//   "InvalidPassword"  login with a wrong password or unknown phone
//   "Unauthorized"     unknown, rotated-away or revoked token
//   "TokenExpired"     an access token past its lifetime
//   "SessionExists", "SessionDeleted" (create of a deleted session's id),
//   "SessionNotFound", "NotOwner", "OpenTurn" (claim
//   without force while a turn is unanswered), "ParentOpen" (a turn under an
//   unanswered parent), "TurnExists", "AnswerExists", "TurnNotFound",
//   "DeviceNotFound".
//
// Tests can inject faults per action (the next calls, in order), hold a call
// until released (to force races), read the log of every request, act as a
// second device (its changes reach the open event streams), and seed sessions.
// Thread-safe; handlers run on the server's connection threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/httpx/http.h"

namespace httpx {
class Server;
}

namespace testsupport {

// One fault, used for one call of an action (or several, see Inject).
struct SyncFault {
  enum class Kind {
    kError,      // an envelope {success:false, errCode, error} with status
    kRaw,        // status, content type and body as given (500 with HTML, ...)
    kDelay,      // waits delay_ms (ends early when the client leaves), then serves normally
    kReset,      // promises a body and closes the connection before any of it
    kLostReply,  // applies the action, then breaks the connection as kReset
    kCut,        // applies the action, sends half of the envelope, then breaks
    kRedirect,   // answers status with a Location: a chain of `hops` redirects
    // Transfer bodies ("blob.get" faults) only:
    kEndless,    // 200 with a chunked body of zeros that never ends
    kTrickle,    // 200 announcing `hops` bytes, sent one byte every delay_ms
  };
  Kind kind = Kind::kError;
  int status = 200;
  std::string code, message;
  std::string content_type = "application/json";
  std::string body;
  int delay_ms = 0;
  int hops = 1;
  // For kRedirect: the origin the chain leads to ("" = this service); the
  // hop paths are "/hop/<k>/v1/<action>", served by any FakeSync.
  std::string origin;

  static SyncFault Error(std::string code, std::string message = "", int status = 200);
  static SyncFault Raw(int status, std::string content_type, std::string body);
  static SyncFault Delay(int ms);
  static SyncFault Reset();
  static SyncFault LostReply();
  static SyncFault Cut();
  static SyncFault Redirect(int status, int hops = 1, std::string origin = "");
  static SyncFault Endless();
  static SyncFault Trickle(int bytes, int every_ms);
};

// Where transfer URLs lead and how uploads are sent (SetTransfer).
struct TransferMode {
  // URLs on the second listener (another origin, see storage_origin)
  // instead of relative ones on the service.
  bool storage = false;
  // Uploads as multipart forms (POST) instead of raw PUT bodies.
  bool multipart = false;
  // Download URLs on the service that answer 302 to the storage listener.
  bool download_redirect = false;
  // Headers put into every upload instruction.
  nlohmann::json upload_headers = nlohmann::json::object();
  // The body member of download instructions (null: none).
  nlohmann::json download_body;
};

// One request as the fake received it.
struct SyncRequest {
  std::string method;
  std::string path;
  std::string action;  // "" for paths that are not /v1/<action>
  httpx::Headers headers;
  std::string body;
  bool storage = false;  // received by the storage listener
  nlohmann::json JSON() const;  // null when the body is not JSON
};

class FakeSync {
 public:
  using json = nlohmann::json;

  FakeSync();
  ~FakeSync();  // Stop()
  FakeSync(const FakeSync&) = delete;
  FakeSync& operator=(const FakeSync&) = delete;

  // Serves on 127.0.0.1 at a port of the system's choosing; returns the base
  // URL "http://127.0.0.1:<port>" (plus base_path). Aborts when it cannot.
  std::string Start(std::string base_path = "");
  // Ends open streams and held calls, stops serving. Idempotent.
  void Stop();
  const std::string& base_url() const { return base_url_; }
  // The origin "http://127.0.0.1:<port>", without the base path.
  std::string origin() const;
  // A base URL where nothing listens (connections are refused).
  static std::string RefusingURL();

  // --- accounts and tokens ---
  // The self-hosted login password (initially "secret").
  void SetPassword(std::string password);
  // Adds an account of the official kind (phone as sent, e.g. "+8613800000000").
  void AddAccount(std::string phone, std::string password);
  // The serverId of login answers ("" leaves it out); initially "fake-<port>".
  void SetServerID(std::string id);
  // Lifetime of new access tokens, in seconds (0: expiresIn 0); initially 3600.
  void SetAccessLifetime(int64_t seconds);
  // Refresh answers without a refreshToken (the old one stays valid).
  void SetRefreshOmitsToken(bool omit);
  // HTTP status of token refusals ("Unauthorized", "TokenExpired"); initially 200.
  void SetAuthErrorStatus(int status);
  // Makes every access token issued so far expired.
  void ExpireAccessTokens();
  // Items of account.info.
  void SetAccountItems(json items);

  // --- faults, holds, log ---
  // The next `times` calls of action (in order after earlier injections)
  // meet the fault; times < 0 means every call from now on.
  void Inject(const std::string& action, SyncFault fault, int times = 1);
  void ClearFaults();
  // Calls of action wait (after being logged, before anything is applied)
  // until Release(action).
  void Hold(const std::string& action);
  void Release(const std::string& action);
  // Calls of action are applied, then their reply waits until
  // Release(action): the caller gets what was true before later calls.
  void HoldReply(const std::string& action);
  // Waits until n calls of action are being held.
  bool WaitHeld(const std::string& action, int n = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  std::vector<SyncRequest> Requests() const;
  std::vector<SyncRequest> Requests(const std::string& action) const;
  int Count(const std::string& action) const;
  bool WaitForCalls(const std::string& action, int n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // --- a second device and seeded data ---
  // Registers a device of the self-hosted account (or of phone's account) and
  // returns its id; its actions go through Act.
  std::string AddDevice(std::string name, std::string platform = "ios", std::string phone = "");
  // Runs an action as that device, without HTTP; the answer envelope. Its
  // changes are announced on the event streams of the other devices.
  json Act(const std::string& deviceID, const std::string& action, const json& request);
  // Stores n sessions with m answered turns each (a chain), owned by
  // ownerDeviceID; returns their ids.
  std::vector<std::string> Seed(int n, int m, const std::string& ownerDeviceID);
  // Raw state for assertions.
  json Session(const std::string& id) const;  // {session, turns, deletedAt}; null when unknown
  std::vector<std::string> SessionIDs() const;  // every session known, deleted ones included
  // Removes every answer from the stored turns (a service that lost them).
  void StripAnswers();
  // A fixed latency added to every action call (not to the event stream),
  // as a distant service would have; 0 (the default) for none.
  void SetLatency(int ms);
  json Devices() const;                       // [{deviceId, name, revoked, ...}]
  std::string RefreshTokenOf(const std::string& deviceID) const;

  // --- attachment transfers ---
  // Transfer bytes go to and come from "blob/<key>" paths, on the service
  // or on the storage listener. Faults for them are injected under the
  // actions "blob.put" and "blob.get". finishUpload refuses a size or
  // sha256 that does not match the uploaded bytes ("SizeMismatch", "ChecksumMismatch").
  void SetTransfer(TransferMode mode);
  // Starts the storage listener (another port, so another origin); returns
  // its origin. Called by SetTransfer when needed.
  std::string StartStorage();
  std::string storage_origin() const;
  // Raw values of X-Attachment-Name and X-Attachment-Mime in downloads;
  // unset: the stored values, encoded as query components. "" leaves the
  // header out.
  void SetDownloadHeaders(std::optional<std::string> name, std::optional<std::string> mime);
  // Stores bytes as an attachment the service has (as if another device had
  // uploaded them).
  void PutAttachmentBytes(const std::string& id, const std::string& name, const std::string& mime,
                          std::string bytes, const std::string& sessionID = "");
  // The bytes the service holds for an attachment; nullopt when it has none.
  std::optional<std::string> AttachmentBytes(const std::string& id) const;

  // --- the event stream ---
  // Sends an event (a RemoteEvent object) to every open stream except those
  // of exceptDevice.
  void EmitEvent(const json& event, const std::string& exceptDevice = "");
  // Sends bytes as they are to every open stream (malformed or partial
  // messages, over-long lines, refusals in the middle of a stream).
  void EmitRaw(const std::string& bytes);
  // Ends every open stream (clients see the body end).
  void CloseStreams();
  int OpenStreams() const;

  // --- the real service behind ---
  // From now on every request that passes the fault, hold and log machinery
  // is relayed to the sync service at upstream (a tessiv-sync whose
  // password is given) instead of being applied here, and AddDevice, Act,
  // Seed, Session, SessionIDs, PutAttachmentBytes and AttachmentBytes reach
  // that service over HTTP: the same tests then run against the real
  // service. Faults, holds, the request log, OpenStreams and CloseStreams
  // keep working; helpers that change the fake's own state (EmitEvent,
  // SetTransfer, StripAnswers, token lifetimes, ...) mean nothing then.
  // Call before the base URL is handed out (fake_sync_relay.cc).
  void RelayTo(std::string upstream, std::string password);
  bool relaying() const { return relay_ != nullptr; }
  // The self-hosted login password (the upstream's when relaying).
  std::string password() const;

 private:
  struct Device {
    std::string id, name, platform, account;
    int64_t lastSeen = 0;
    bool revoked = false;
  };
  struct AccessToken {
    std::string device;
    int64_t expiresAt = 0;  // Unix ms
  };
  struct Sess {
    json session;  // id, title, ownerDeviceId, createdAt, updatedAt
    std::vector<json> turns;
    int64_t deletedAt = 0;
  };
  struct Stream {
    std::string device;
    std::deque<std::string> queue;
    bool closed = false;
  };

  void Handle(httpx::Request& req, httpx::ResponseWriter& w);
  void ServeStream(httpx::Request& req, httpx::ResponseWriter& w, const std::string& device);
  void ServeBlob(httpx::Request& req, httpx::ResponseWriter& w, const std::string& body,
                 bool storage = false);
  void HandleStorage(httpx::Request& req, httpx::ResponseWriter& w);
  std::string TransferURL(const std::string& key) const;  // caller holds mu_
  // The device of a valid bearer token, or the refusal's code.
  std::pair<std::string, std::string> Authenticate(const httpx::Request& req);
  // Applies one action as device; the envelope. Caller holds mu_.
  json Apply(const std::string& device, const std::string& action, const json& req);
  json Login(const json& req);
  json RefreshLocked(const json& req);
  json IssueTokens(const std::string& device, bool withRefresh);
  void EmitLocked(const json& event, const std::string& exceptDevice);
  bool Sleep(const base::Context& ctx, int ms);
  // The next fault queued for action (used up when its count runs out);
  // nullopt when none is. Caller holds mu_.
  std::optional<SyncFault> TakeFaultLocked(const std::string& action);
  // Answers the request as the fault says when the fault answers by itself
  // (an error, a raw answer, a reset, a redirect whose hops end in
  // hopTail, an endless or a trickling body) and returns true; false for a
  // delay, a lost reply or a cut reply, which the caller applies.
  bool SendFault(httpx::Request& req, httpx::ResponseWriter& w, const SyncFault& fault,
                 const std::string& hopTail);

  // fake_sync_relay.cc: the service behind, when relaying.
  struct Relay;
  struct Relayed {
    int status = 0;  // 0: the service could not be reached
    httpx::Headers headers;
    std::string body;
  };
  Relayed RelayCall(const httpx::Request& req, const std::string& path, const std::string& body) const;
  static void SendRelayed(httpx::ResponseWriter& w, const Relayed& r);
  // Serves an injected "blob.put" / "blob.get" fault for a relayed
  // transfer; false when none is queued.
  bool RelayBlobFault(httpx::Request& req, httpx::ResponseWriter& w);
  void RelayStream(httpx::Request& req, httpx::ResponseWriter& w, const std::string& path,
                   const std::string& body);
  std::string RelayAddDevice(const std::string& name, const std::string& platform);
  json RelayAct(const std::string& deviceID, const std::string& action, const json& request) const;
  std::vector<std::string> RelaySeed(int n, int m, const std::string& owner);
  json RelaySession(const std::string& id) const;
  std::vector<std::string> RelaySessionIDs() const;
  void RelayPutAttachment(const std::string& id, const std::string& name, const std::string& mime,
                          const std::string& bytes, const std::string& sessionID);
  std::optional<std::string> RelayAttachmentBytes(const std::string& id) const;

  std::unique_ptr<httpx::Server> server_;
  std::string base_url_, base_path_;
  int port_ = 0;
  std::unique_ptr<httpx::Server> storage_;
  int storage_port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string password_ = "secret";
  std::map<std::string, std::string> accounts_;  // phone -> password
  std::string server_id_;
  bool server_id_set_ = false;
  int64_t lifetime_s_ = 3600;
  bool omit_refresh_ = false;
  int auth_status_ = 200;
  json account_items_;
  std::map<std::string, Device> devices_;
  std::map<std::string, AccessToken> access_;
  std::map<std::string, std::string> refresh_;  // refresh token -> device
  std::map<std::string, Sess> sessions_;
  std::map<std::string, json> attachments_;       // id -> {name, mime, size, sessionId, objectKey}
  std::map<std::string, std::string> blobs_;      // object key -> bytes
  TransferMode transfer_;
  std::map<std::string, std::string> pending_mime_;  // object key -> type named at getUploadUrl
  std::optional<std::string> dl_name_, dl_mime_;
  std::map<std::string, std::deque<std::pair<SyncFault, int>>> faults_;
  std::set<std::string> held_actions_;
  std::set<std::string> held_replies_;
  std::map<std::string, int> holding_;  // action -> calls waiting
  std::vector<SyncRequest> log_;
  std::vector<std::shared_ptr<Stream>> streams_;
  int next_token_ = 1;
  int latency_ms_ = 0;
  bool stopping_ = false;
  std::shared_ptr<Relay> relay_;
};

}  // namespace testsupport
