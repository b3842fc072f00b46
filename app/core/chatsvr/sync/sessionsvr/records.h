// The records of the sync service's wire protocol: the answer envelope, the
// error value every refusal becomes, and the results of the actions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/error.h"
#include "core/model/records.h"

namespace sessionsvr {

// A failure that the service (or an answer that does not follow the
// protocol) reported. As a base::Error (ToError) it has kind kRemote, the
// text Code + ": " + Message, value() == Status, and carries the fields in
// its detail; From() recovers it from such an error, also when wrapped.
struct RemoteError {
  int Status = 0;
  std::string Code;        // the envelope's errCode, or "HttpError"
  std::string Message;     // the envelope's error, or the cleaned raw body
  nlohmann::json Data;     // the envelope's data when it is an object, else null

  std::string Text() const { return Code + ": " + Message; }
  base::Error ToError() const;
  static std::optional<RemoteError> From(const base::Error& err);
  nlohmann::json ToJSON() const;  // {"code", "message", "data" when not empty}
};

// The deepest nesting of arrays and objects accepted in JSON from the
// service. Decoded values are later encoded and walked recursively, so an
// answer of a few MiB of "[" must not reach them.
inline constexpr int kMaxJSONDepth = 128;

// Parses JSON text that came from the service. Fails when the text is not
// one JSON value or nests deeper than kMaxJSONDepth (the parse stops at the
// first level too deep).
base::Result<nlohmann::json> ParseServiceJSON(std::string_view text);

// The longest error text kept from a service answer, in bytes.
inline constexpr size_t kErrorTextLimit = 300;

// Text from a service answer made safe to store, log and show: every
// occurrence of a secret replaced by "***", surrounding white space removed,
// then cut to at most kErrorTextLimit bytes on a UTF-8 character boundary
// ("…" appended when cut).
std::string CleanText(std::string_view text, const std::vector<std::string>& secrets);

// The error of a refused answer: the envelope's code, message and data when
// the body is an envelope with success false and a non-empty errCode;
// otherwise "HttpError" with the body (cleaned) as message.
RemoteError ResultError(int status, std::string_view body,
                        const std::vector<std::string>& secrets);

struct LoginResult {
  std::string AccessToken;
  std::string RefreshToken;
  int64_t ExpiresIn = 0;  // seconds
  std::string DeviceID;
  std::string ServerID;
  int64_t AccessExpiresAt = 0;  // Unix ms; 0 when ExpiresIn <= 0
};
// Decodes the data of a successful login.
base::Result<LoginResult> ParseLoginResult(const nlohmann::json& data);

struct RemoteDevice {
  std::string deviceId, name, platform;
  int64_t lastSeen = 0;
  bool current = false;
};
struct DevicesResult {
  std::string currentDeviceId;
  std::vector<RemoteDevice> devices;  // never null on the wire
};
nlohmann::json ToJSON(const DevicesResult& r);
base::Result<DevicesResult> ParseDevices(const nlohmann::json& data);

struct AccountAction {
  std::string text, url;
};
struct AccountItem {
  std::string name, value;
  std::optional<AccountAction> action;
};
struct AccountInfo {
  std::vector<AccountItem> items;
};
nlohmann::json ToJSON(const AccountInfo& a);
base::Result<AccountInfo> ParseAccount(const nlohmann::json& data);

// A session as the service lists it.
struct RemoteSession {
  model::Session Session;
  int64_t DeletedAt = 0;  // > 0: deleted on the service
  bool HasOpenTurn = false;
};
base::Result<RemoteSession> ParseRemoteSession(const nlohmann::json& j);

// A transfer instruction handed out for attachment bytes.
struct RedirectInfo {
  std::string url;     // absolute, or relative to the base URL
  std::string method;  // "" = POST
  std::vector<std::pair<std::string, std::string>> headers;
  bool multipart = false;
  int64_t expiresAt = 0;
  std::string objectKey;
  bool alreadyExists = false;
  std::string name, mime;
  nlohmann::json body;  // an object of strings, or null
};
base::Result<RedirectInfo> ParseRedirectInfo(const nlohmann::json& j);

}  // namespace sessionsvr
