#include "core/httpx/json.h"

#include <sstream>

namespace httpx {

base::Error InvalidJSON(std::string_view detail) {
  return base::Error::Api(400, "BAD_REQUEST", "invalid json: " + std::string(detail));
}

std::optional<std::string> EncodeJSON(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

void WriteJSON(ResponseWriter& w, int status, const nlohmann::json& value) {
  // Invalid UTF-8 in a string is replaced rather than failing the response.
  std::string body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  body += '\n';
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  w.Write(body);
}

base::Result<nlohmann::json> ReadJSON(Request& r) {
  auto body = ReadAll(*r.body, kMaxJSONBody);
  if (!body) return base::Fail(InvalidJSON(body.error().Text()));
  size_t i = body->find_first_not_of(" \t\r\n");
  if (i == std::string::npos) return base::Fail(InvalidJSON("EOF"));
  try {
    std::istringstream in(*body);
    nlohmann::json v;
    in >> v;  // reads exactly one value; what follows is left alone
    return v;
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // Strip the library's "[json.exception.parse_error.101] " tag.
    if (auto p = what.find("] "); what.starts_with("[json.exception") && p != std::string::npos) {
      what = what.substr(p + 2);
    }
    return base::Fail(InvalidJSON(what));
  }
}

base::Result<nlohmann::json> ReadJSONObject(Request& r) {
  auto v = ReadJSON(r);
  if (!v) return v;
  if (!v->is_object()) {
    return base::Fail(InvalidJSON(std::string("cannot decode ") + v->type_name() + " into object"));
  }
  return v;
}

namespace {
base::Error WrongType(const char* key, const char* want, const nlohmann::json& got) {
  return InvalidJSON(std::string("cannot decode ") + got.type_name() + " into member \"" + key +
                     "\" of type " + want);
}
}  // namespace

base::Result<std::string> JSONString(const nlohmann::json& obj, const char* key, std::string def) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return def;
  if (!it->is_string()) return base::Fail(WrongType(key, "string", *it));
  return it->get<std::string>();
}

base::Result<bool> JSONBool(const nlohmann::json& obj, const char* key, bool def) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return def;
  if (!it->is_boolean()) return base::Fail(WrongType(key, "bool", *it));
  return it->get<bool>();
}

base::Result<int64_t> JSONInt(const nlohmann::json& obj, const char* key, int64_t def) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return def;
  if (!it->is_number_integer()) return base::Fail(WrongType(key, "integer", *it));
  return it->get<int64_t>();
}

bool WriteSSE(ResponseWriter& w, const nlohmann::json& value) {
  auto enc = EncodeJSON(value);
  if (!enc) return false;
  std::string frame;
  frame.reserve(enc->size() + 8);
  frame += "data: ";
  frame += *enc;
  frame += "\n\n";
  return w.Write(frame);
}

}  // namespace httpx
