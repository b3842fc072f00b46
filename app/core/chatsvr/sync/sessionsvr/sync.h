// Sync: the client of the sync service ("sessionsvr"). Every action is a
// POST of a JSON object to <BaseURL>/v1/<action>, answered by the envelope
// {success, data, error, errCode}; failures come back as RemoteError (see
// records.h) or as transport errors (kNetwork, kDeadlineExceeded, ...).
//
// Tokens: the access token is refreshed before it runs out (less than 60 s
// left) and once per call when a 200 answer says "Unauthorized" or
// "TokenExpired". Refreshes are single-flight: one runs at a time, and a
// caller that decided to refresh while another refresh was running takes
// that refresh's outcome instead of sending its own (the service rotates
// refresh tokens, so a second refresh with the old token would be refused).
// OnTokens runs inside the refresh, so saved tokens are always the newest,
// and never once Close has returned: a refresh answered after that is
// dropped (the pairing that closed the client has saved other tokens).
//
// Redirects are followed by postFollow (redirect.h): POST stays POST with
// its body, Authorization is dropped on a hop to another origin, auth.*
// calls refuse such hops, https -> http is refused, 10 requests at most.
//
// Error texts taken from answers are cut to about 300 bytes and never carry
// the current tokens.
//
// Thread safety: every method may be called from any thread. A Sync is made
// by pairing or start-up, shared (shared_ptr) by the tasks that use it, and
// dropped after Close; set OnTokens and OnError before sharing it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/chatsvr/sync/sessionsvr/event_stream.h"
#include "core/chatsvr/sync/sessionsvr/records.h"
#include "core/chatsvr/sync/sessionsvr/transfer.h"
#include "core/httpx/client.h"

namespace sessionsvr {

inline constexpr size_t kActionBodyLimit = 32u << 20;  // action answers
inline constexpr size_t kAuthBodyLimit = 1u << 20;     // login and refresh answers
inline constexpr int64_t kRefreshMarginMS = 60'000;   // refresh when less is left
inline constexpr const char* kDefaultLanguage = "zh-CN";

struct Options {
  // Limit of one request including its redirects and body.
  std::chrono::milliseconds timeout{60000};
  // The event stream has no overall limit (it stays open until closed):
  // connecting and the answer's header each have one, and TCP keep-alive
  // probes (first after 30 s idle, then every 10 s) end a connection whose
  // peer has gone. No low-speed limit: the service sends nothing between
  // changes, so a quiet stream is a healthy one.
  std::chrono::milliseconds streamConnectTimeout{20000};
  std::chrono::milliseconds streamAnswerTimeout{60000};
  // Waits between stream connections: returns false when ctx ended first.
  // Tests swap it to record the delays without waiting them out.
  std::function<bool(const base::Context& ctx, std::chrono::milliseconds delay)> wait;
  // Limit of one transfer of attachment bytes (grows with the size).
  TransferLimits transfer;
};

// Delays of the event-stream loop between connections.
inline constexpr std::chrono::milliseconds kStreamFirstDelay{1000};
inline constexpr std::chrono::milliseconds kStreamDelayGrowthLimit{30000};
inline constexpr size_t kStreamErrorBodyLimit = 4096;

struct SessionWithTurns {
  model::Session Session;
  std::vector<model::Turn> Turns;
};

class Sync {
 public:
  using TokensFn = std::function<void(const std::string& access, const std::string& refresh,
                                      int64_t expiresAtMS)>;
  using ErrorFn = std::function<void(const base::Error&)>;

  // Trailing "/" characters are removed from baseURL; an expiry <= 0 means
  // "unknown" (never refreshed ahead of time).
  Sync(std::string baseURL, std::string accessToken, std::string refreshToken,
       int64_t accessExpiresAtMS, std::string deviceID, std::string language, Options opt = {});
  ~Sync();
  Sync(const Sync&) = delete;
  Sync& operator=(const Sync&) = delete;

  const std::string& BaseURL() const { return baseURL_; }
  const std::string& DeviceID() const { return deviceID_; }

  // Called (inside the refresh, one at a time) after each successful refresh
  // that ends before Close.
  TokensFn OnTokens;
  // Called by the event-stream loop for each failed connection.
  ErrorFn OnError;

  // Calls an action. request may be null (no body is sent); when data is not
  // null and the answer carries data, the data is stored there.
  base::Result<void> Do(const base::Context& ctx, const std::string& action,
                        const nlohmann::json* request, nlohmann::json* data);

  // Refreshes the access token now (sharing a refresh already running).
  base::Result<void> Refresh(const base::Context& ctx);
  // Refreshes when the token is empty or less than 60 s from its expiry and a
  // refresh token is held.
  base::Result<void> ensureAccess(const base::Context& ctx);
  std::string currentAccess() const;
  bool hasRefresh() const;
  int64_t accessExpiresAt() const;  // Unix ms, 0 = unknown

  void SetLanguage(std::string tag);
  std::string language() const;  // "zh-CN" when empty

  // --- the event stream (stream.cc) ---
  using EventFn = std::function<void(const RemoteEvent&)>;
  using ConnectFn = std::function<void()>;
  // Keeps the event stream open until ctx ends or Close is called: before
  // every connection attempt connectHook runs (when set); each event goes to
  // handler on this thread; every connection's end other than ctx's passes
  // its error to OnError and logs "sessionsvr stream: <error>". Between
  // connections it waits 1 s, doubled after each wait while below 30 s
  // (1, 2, 4, ..., 32, 32 s); a connection that was greeted ("hello")
  // starts the delays at 1 s again.
  void Run(const base::Context& ctx, const EventFn& handler, const ConnectFn& connectHook);

  struct StreamEnd {
    bool greeted = false;  // a "hello" arrived
    base::Error err;       // why the connection ended (always set)
  };
  // One connection: POST /v1/stream, events to handler until the stream
  // ends. A token refused in a 200 answer (an envelope instead of the
  // stream, or a "success": false message) is refreshed before returning,
  // so the next connection uses the new token; a non-200 refusal is not.
  StreamEnd stream(const base::Context& ctx, const EventFn& handler);

  // Ends the client's running work (the event-stream loop and calls in
  // flight). Idempotent; a closed client is not reused. Once it returns,
  // OnTokens is not running and is never called again (it waits for a call
  // under way; it never waits for a refresh's network exchange).
  void Close();
  // Ended by Close: the context that long-running work of this client runs under.
  base::Context lifetime() const { return life_.ctx; }

  // Typed actions.
  base::Result<DevicesResult> ListDevices(const base::Context& ctx);
  base::Result<void> RevokeDevice(const base::Context& ctx, const std::string& deviceID);
  base::Result<sessionsvr::AccountInfo> AccountInfo(const base::Context& ctx);
  base::Result<model::Session> CreateSession(const base::Context& ctx, const std::string& id,
                                             const std::string& title);
  base::Result<SessionWithTurns> GetSession(const base::Context& ctx, const std::string& id);
  base::Result<std::vector<RemoteSession>> ListSessions(const base::Context& ctx);
  base::Result<bool> HasAttachment(const base::Context& ctx, const std::string& attachmentID);
  base::Result<model::Session> Claim(const base::Context& ctx, const std::string& sessionID,
                                     bool force);

  // Transfer instructions (attachment bytes).
  std::string resolveURL(const std::string& ref) const;
  base::Result<RedirectInfo> prepare(const base::Context& ctx, const std::string& action,
                                     const nlohmann::json& request);
  // Sends a transfer: Authorization only to URLs of the service's own
  // origin (never to a storage host, also not after a redirect); only http
  // and https. The body is `body`, or the readers of `source` when set.
  // Runs under ctx alone (no time limit of its own). Status checks are the
  // caller's.
  base::Result<httpx::ClientResponse> directRequest(
      const base::Context& ctx, const RedirectInfo& info, std::string body,
      const std::string& contentType,
      std::function<base::Result<std::unique_ptr<httpx::BodyReader>>()> source = {});

  // --- attachment bytes (transfer.cc) ---
  // Uploads exactly `size` bytes (open gives them from their start) for the
  // attachment a of session sessionID: digests, attachments.getUploadUrl,
  // the transfer (raw or multipart), then finishUpload. Nothing is sent when
  // the service answers alreadyExists.
  base::Result<void> PutAttachment(const base::Context& ctx, const std::string& sessionID,
                                   const OpenBytes& open, int64_t size, const model::Attachment& a);
  // Confirms an upload (attachments.finishUpload) unless info says alreadyExists.
  base::Result<void> finishUpload(const base::Context& ctx, const std::string& sessionID,
                                  const std::string& attachmentID, const std::string& name,
                                  const RedirectInfo& info, int64_t size,
                                  const std::string& sha256);
  // Starts the download of an attachment's bytes: the open body with the
  // name and type the service gives. sizeHint (the expected size, or -1)
  // sets the transfer's time limit.
  base::Result<std::unique_ptr<Download>> GetAttachment(const base::Context& ctx,
                                                        const std::string& attachmentID,
                                                        int64_t sizeHint = -1);

 private:
  struct TokenState {
    std::string access, refresh;
    int64_t expiresAt = 0;
    uint64_t gen = 0;  // bumped by every successful refresh
  };
  TokenState tokens() const;
  std::vector<std::string> secrets() const;
  // Refreshes unless a refresh finished after the caller read generation gen;
  // then that refresh's outcome is returned instead.
  base::Result<void> refreshAfter(const base::Context& ctx, uint64_t gen);
  base::Result<void> refreshNow(const base::Context& ctx);
  base::Result<void> ensureAccess(const base::Context& ctx, const TokenState& t);

  const std::string baseURL_;
  const std::string deviceID_;
  const Options opt_;
  const httpx::Client http_;
  const httpx::Client streamHTTP_;  // no overall limit; see Options
  const httpx::Client xfer_;  // transfers: no overall limit, the caller's context bounds them
  base::ContextWithCancel life_;

  mutable std::mutex authMu_;  // guards tok_ and language_
  TokenState tok_;
  std::string language_;

  // Held for the whole of one refresh (network exchange and OnTokens), so
  // refreshes never overlap; guards lastRefresh_.
  std::mutex refreshMu_;
  base::Result<void> lastRefresh_;  // outcome of the latest refresh
  uint64_t refreshes_ = 0;          // refreshes attempted, guarded by refreshMu_

  // Held while OnTokens runs and by Close to set closed_, so no save starts
  // or is still running once Close has returned. Taken after refreshMu_.
  std::mutex onTokensMu_;
  bool closed_ = false;  // guarded by onTokensMu_
};

// Self-hosted login: auth.login with {password, name, platform, deviceId}.
base::Result<LoginResult> Login(const base::Context& ctx, const std::string& baseURL,
                                const std::string& password, const std::string& name,
                                const std::string& platform, const std::string& deviceID,
                                const std::string& language);
// Official login: auth.login with {phone, password, name, platform, deviceId}
// within 20 seconds.
base::Result<LoginResult> LoginOfficial(const base::Context& ctx, const std::string& baseURL,
                                        const std::string& phone, const std::string& password,
                                        const std::string& name, const std::string& platform,
                                        const std::string& deviceID, const std::string& language);

// The phone number as sent to the official service: trimmed; an 11-byte
// number without "+" gets "+86" in front.
std::string normalizePhone(std::string_view text);

// Scheme and host (and port) of both URLs agree, byte for byte.
bool sameOrigin(const std::string& a, const std::string& b);

}  // namespace sessionsvr
