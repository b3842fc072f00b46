/*
 * Turns the sync service's JSON into typed records and its failures into errors that can cross the
 * program as a base::Error. Response text goes through ParseServiceJSON, which bounds the nesting;
 * the Parse functions then take the decoded value and read it member by member. Absent or null
 * members keep the record's defaults, while a member of the wrong type generally fails the whole
 * record with an error naming it. ResultError builds a RemoteError from a failed response, and
 * ToError and From carry it through an error chain and back.
 */
#include "core/chatsvr/sync/sessionsvr/records.h"

#include "core/base/strings.h"
#include "core/model/id.h"

namespace sessionsvr {

using json = nlohmann::json;

namespace {

// Marks a base::Error detail as a RemoteError's.
constexpr const char* kMarker = "sessionsvr remote error ";

// Reads member key of j as T when present and not null; a member of another
// type is an error.
template <typename T>
bool Member(const json& j, const char* key, T& out, std::string& err) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  // get<T> throws when the JSON type does not fit. Catching it here lets callers chain reads with
  // ||, stopping at the first bad member with err naming it.
  try {
    out = it->get<T>();
    return true;
  } catch (const json::exception&) {
    err = std::string("invalid member ") + key;
    return false;
  }
}

// Like Member for 64-bit integers: accepts any JSON number with an integral value.
bool IntMember(const json& j, const char* key, int64_t& out, std::string& err) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (it->is_number_integer() || it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return true;
  }
  if (it->is_number_float()) {
    out = static_cast<int64_t>(it->get<double>());
    return true;
  }
  err = std::string("invalid member ") + key;
  return false;
}

// Gives decode failures one form, such as "decode devices: invalid member name".
base::Error Bad(const std::string& what, const std::string& err) {
  return base::Error("decode " + what + ": " + err);
}

}  // namespace

base::Error RemoteError::ToError() const {
  // The fields travel as JSON in the cause's message, behind a marker.
  json d = {{"status", Status}, {"code", Code}, {"message", Message}, {"data", Data}};
  base::Error e = base::Error::WrapAs(base::ErrorKind::kRemote,
                                      base::Error(std::string(kMarker) + d.dump()), Text());
  // The status is also set as the error's value, so it can be had without decoding the cause.
  e.set_value(Status);
  return e;
}

// Walks the cause chain from the outside in, so a RemoteError is still found after callers have
// wrapped it. The marker is looked for in the message of the cause, where ToError put it, and the
// first match wins.
std::optional<RemoteError> RemoteError::From(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() != base::ErrorKind::kRemote || e->cause() == nullptr) continue;
    const std::string& m = e->cause()->message();
    if (!m.starts_with(kMarker)) continue;
    // Parses without exceptions: bad text gives a discarded value, which is not an object, and the
    // search goes on down the chain.
    json d = json::parse(m.substr(std::string_view(kMarker).size()), nullptr, false);
    if (!d.is_object()) continue;
    RemoteError r;
    r.Status = d.value("status", 0);
    r.Code = d.value("code", "");
    r.Message = d.value("message", "");
    r.Data = d.contains("data") ? d["data"] : json();
    return r;
  }
  return std::nullopt;
}

json RemoteError::ToJSON() const {
  json j = {{"code", Code}, {"message", Message}};
  // data appears only when it is an object with members; otherwise the key is left out instead of
  // being sent as null or {}.
  if (Data.is_object() && !Data.empty()) j["data"] = Data;
  return j;
}

// Makes service text fit for an error message: secrets are masked first, then the text is trimmed
// and cut. Cutting first could leave the front part of a secret that no longer matches. The result
// has at most kErrorTextLimit bytes plus the ellipsis.
std::string CleanText(std::string_view text, const std::vector<std::string>& secrets) {
  std::string s(text);
  for (const auto& secret : secrets) {
    // An empty string matches at every position, so the loop below would keep inserting stars
    // without end.
    if (secret.empty()) continue;
    // The search resumes behind the three stars just written, so a secret that itself consists of
    // stars cannot match its own mask forever. With the secret "abc", "x abc y" becomes "x *** y"
    // and the search goes on at index 5.
    for (size_t at = s.find(secret); at != std::string::npos; at = s.find(secret, at + 3)) {
      s.replace(at, secret.size(), "***");
    }
  }
  s = base::TrimSpace(s);
  if (s.size() <= kErrorTextLimit) return s;
  // s[cut] is the first byte to go. If a two-byte character starts at kErrorTextLimit - 1, s[cut]
  // is its second byte, so cut moves back by one and the whole character is left out.
  size_t cut = kErrorTextLimit;
  // Step back over continuation bytes so a multi-byte character stays whole.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  return s + "…";
}

namespace {
// Has its own type so that the nesting limit can be told apart from the library's exceptions.
struct TooDeep {};
}  // namespace

base::Result<json> ParseServiceJSON(std::string_view text) {
  auto limit = [](int depth, json::parse_event_t event, json&) {
    // depth counts the containers around the one being opened.
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kMaxJSONDepth) {
      // Thrown because returning false would only discard this value and let the parse go on; the
      // exception ends it at once. With a limit of N, N nested containers pass and the next one
      // opened ends here.
      throw TooDeep{};
    }
    return true;
  };
  try {
    return json::parse(text, limit);
  } catch (const TooDeep&) {
    return base::Fail("JSON nested deeper than " + std::to_string(kMaxJSONDepth) + " levels");
  } catch (const json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (size_t tag = what.find("] "); what.starts_with("[json.") && tag != std::string::npos) {
      what.erase(0, tag + 2);
    }
    return base::Fail(what);
  }
}

RemoteError ResultError(int status, std::string_view body,
                        const std::vector<std::string>& secrets) {
  // A body that is not JSON, or is nested too deeply, becomes null and so takes the plain
  // HttpError path at the end.
  json env = ParseServiceJSON(body).value_or(json());
  if (env.is_object()) {
    auto code = env.find("errCode");
    auto ok = env.find("success");
    const bool success = ok != env.end() && ok->is_boolean() && ok->get<bool>();
    // An envelope counts only when it does not claim success and has a non-empty errCode. Status
    // 404 with {"errCode":"SessionNotFound","error":"gone"} gives that code and the message
    // "gone"; a body without errCode gives "HttpError" with the cleaned body as message.
    if (!success && code != env.end() && code->is_string() &&
        !code->get_ref<const std::string&>().empty()) {
      RemoteError r{status, code->get<std::string>(), "", json()};
      if (auto m = env.find("error"); m != env.end() && m->is_string()) {
        r.Message = CleanText(m->get_ref<const std::string&>(), secrets);
      }
      if (auto d = env.find("data"); d != env.end() && d->is_object()) r.Data = *d;
      return r;
    }
  }
  return RemoteError{status, "HttpError", CleanText(body, secrets), json()};
}

base::Result<LoginResult> ParseLoginResult(const json& data) {
  if (!data.is_object()) return base::Fail(Bad("login result", "not an object"));
  LoginResult r;
  std::string err;
  if (!Member(data, "accessToken", r.AccessToken, err) ||
      !Member(data, "refreshToken", r.RefreshToken, err) ||
      !IntMember(data, "expiresIn", r.ExpiresIn, err) ||
      !Member(data, "deviceId", r.DeviceID, err) || !Member(data, "serverId", r.ServerID, err)) {
    return base::Fail(Bad("login result", err));
  }
  // ExpiresIn counts seconds and the clock milliseconds, so 3600 puts the expiry 3600000 ms after
  // now. Zero, negative or absent leaves AccessExpiresAt at its default. The time is taken at
  // parsing, so parse the answer as soon as it arrives.
  if (r.ExpiresIn > 0) r.AccessExpiresAt = model::NowMS() + r.ExpiresIn * 1000;
  return r;
}

json ToJSON(const DevicesResult& r) {
  json list = json::array();
  for (const auto& d : r.devices) {
    list.push_back({{"deviceId", d.deviceId},
                    {"name", d.name},
                    {"platform", d.platform},
                    {"lastSeen", d.lastSeen},
                    {"current", d.current}});
  }
  return {{"currentDeviceId", r.currentDeviceId}, {"devices", list}};
}

base::Result<DevicesResult> ParseDevices(const json& data) {
  DevicesResult r;
  // Null data, like a missing or null list below, means no devices and is no error.
  if (data.is_null()) return r;
  if (!data.is_object()) return base::Fail(Bad("devices", "not an object"));
  std::string err;
  if (!Member(data, "currentDeviceId", r.currentDeviceId, err)) return base::Fail(Bad("devices", err));
  auto list = data.find("devices");
  if (list == data.end() || list->is_null()) return r;
  if (!list->is_array()) return base::Fail(Bad("devices", "devices is not a list"));
  for (const auto& d : *list) {
    if (!d.is_object()) return base::Fail(Bad("devices", "device is not an object"));
    RemoteDevice dev;
    if (!Member(d, "deviceId", dev.deviceId, err) || !Member(d, "name", dev.name, err) ||
        !Member(d, "platform", dev.platform, err) || !IntMember(d, "lastSeen", dev.lastSeen, err) ||
        !Member(d, "current", dev.current, err)) {
      // One bad entry fails the whole call, so a caller never gets a partly read list.
      return base::Fail(Bad("devices", err));
    }
    r.devices.push_back(std::move(dev));
  }
  return r;
}

json ToJSON(const AccountInfo& a) {
  json items = json::array();
  for (const auto& it : a.items) {
    json j = {{"name", it.name}, {"value", it.value}};
    // The action key is written only for items that have one, which ParseAccount reads back as no
    // action.
    if (it.action) j["action"] = {{"text", it.action->text}, {"url", it.action->url}};
    items.push_back(std::move(j));
  }
  return {{"items", items}};
}

base::Result<AccountInfo> ParseAccount(const json& data) {
  AccountInfo a;
  if (data.is_null()) return a;
  if (!data.is_object()) return base::Fail(Bad("account", "not an object"));
  auto list = data.find("items");
  if (list == data.end() || list->is_null()) return a;
  if (!list->is_array()) return base::Fail(Bad("account", "items is not a list"));
  std::string err;
  for (const auto& j : *list) {
    if (!j.is_object()) return base::Fail(Bad("account", "item is not an object"));
    AccountItem it;
    if (!Member(j, "name", it.name, err) || !Member(j, "value", it.value, err)) {
      return base::Fail(Bad("account", err));
    }
    // An action that is not an object is passed over and the item stays; one that is an object but
    // has a mistyped text or url fails the whole account.
    if (auto act = j.find("action"); act != j.end() && act->is_object()) {
      AccountAction action;
      if (!Member(*act, "text", action.text, err) || !Member(*act, "url", action.url, err)) {
        return base::Fail(Bad("account", err));
      }
      it.action = std::move(action);
    }
    a.items.push_back(std::move(it));
  }
  return a;
}

base::Result<RemoteSession> ParseRemoteSession(const json& j) {
  auto s = model::FromJSON<model::Session>(j);
  if (!s) return base::Fail(s.error());
  // The two extra members lie in the same JSON object as the session itself. When absent they keep
  // the values set here: not deleted, no open turn.
  RemoteSession r{std::move(*s), 0, false};
  std::string err;
  if (!IntMember(j, "deletedAt", r.DeletedAt, err) || !Member(j, "hasOpenTurn", r.HasOpenTurn, err)) {
    return base::Fail(Bad("session", err));
  }
  return r;
}

base::Result<RedirectInfo> ParseRedirectInfo(const json& j) {
  if (!j.is_object()) return base::Fail(Bad("transfer instruction", "not an object"));
  RedirectInfo r;
  std::string err;
  if (!Member(j, "url", r.url, err) || !Member(j, "method", r.method, err) ||
      !Member(j, "multipart", r.multipart, err) || !IntMember(j, "expiresAt", r.expiresAt, err) ||
      !Member(j, "objectKey", r.objectKey, err) ||
      !Member(j, "alreadyExists", r.alreadyExists, err) || !Member(j, "name", r.name, err) ||
      !Member(j, "mime", r.mime, err)) {
    return base::Fail(Bad("transfer instruction", err));
  }
  // Headers of another type than object are ignored, but one header with a non-string value
  // refuses the instruction, so a request is not built with that header silently left out.
  if (auto h = j.find("headers"); h != j.end() && h->is_object()) {
    for (auto& [k, v] : h->items()) {
      if (!v.is_string()) return base::Fail(Bad("transfer instruction", "header " + k));
      r.headers.emplace_back(k, v.get<std::string>());
    }
  }
  // A body that is not an object leaves r.body at its default.
  if (auto b = j.find("body"); b != j.end() && b->is_object()) r.body = *b;
  return r;
}

}  // namespace sessionsvr
