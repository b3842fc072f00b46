#include "core/httpx/json.h"

#include <sstream>

namespace httpx {

base::Error InvalidJSON(std::string_view detail) {
  return base::Error::Api(400, "BAD_REQUEST", "invalid json: " + std::string(detail));
}

std::optional<std::string> EncodeJSON(const nlohmann::json& value) {
  try {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

namespace {

// The value of the four hex digits at s[i..i+4), or -1.
int Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

std::optional<std::string> ReplaceLoneSurrogates(std::string_view text) {
  std::string out;
  size_t copied = 0;  // text[0, copied) is in out already
  bool changed = false;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] != '\\') {
      ++i;
      continue;
    }
    if (text[i + 1] != 'u') {
      i += 2;  // any other escape, "\\" included
      continue;
    }
    const int v = Hex4(text, i + 2);
    if (v >= 0xD800 && v <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' &&
        text[i + 7] == 'u') {
      const int low = Hex4(text, i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;  // a proper pair
        continue;
      }
    }
    if (v >= 0xD800 && v <= 0xDFFF) {
      out.append(text.substr(copied, i - copied));
      out += "\\ufffd";
      changed = true;
      i += 6;
      copied = i;
      continue;
    }
    i += 2;
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

nlohmann::json ParseJSON(std::string_view text) {
  auto v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) {
    // Only a text that failed is scanned, so the common case costs nothing.
    if (auto fixed = ReplaceLoneSurrogates(text)) {
      v = nlohmann::json::parse(*fixed, nullptr, /*allow_exceptions=*/false);
    }
  }
  return v;
}

void WriteJSON(ResponseWriter& w, int status, const nlohmann::json& value) {
  // Invalid UTF-8 in a string is replaced rather than failing the response.
  std::string body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  body += '\n';
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  w.Write(body);
}

void WriteJSONText(ResponseWriter& w, int status, std::string body) {
  body += '\n';
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  // The length is known: a body larger than the writer's buffer goes out
  // in one piece under Content-Length instead of as a chunk.
  w.header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  w.Write(body);
}

namespace {

// Deepest nesting of arrays and objects a request body may have. The
// library parses any depth, but copying or encoding a value recurses once
// per level: a body of a few hundred thousand brackets would overflow the
// stack of whichever handler copies it.
constexpr int kMaxJSONDepth = 128;

// Whether text nests arrays and objects deeper than kMaxJSONDepth
// (brackets inside strings do not count).
bool NestsTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJSONDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

base::Result<nlohmann::json> ReadJSON(Request& r) {
  auto body = ReadAll(*r.body, kMaxJSONBody);
  if (!body) return base::Fail(InvalidJSON(body.error().Text()));
  size_t i = body->find_first_not_of(" \t\r\n");
  if (i == std::string::npos) return base::Fail(InvalidJSON("EOF"));
  if (NestsTooDeep(*body)) {
    return base::Fail(InvalidJSON("nested more than " + std::to_string(kMaxJSONDepth) + " levels"));
  }
  auto parseOne = [](const std::string& text) {
    std::istringstream in(text);
    nlohmann::json v;
    in >> v;  // reads exactly one value; what follows is left alone
    return v;
  };
  try {
    return parseOne(*body);
  } catch (const nlohmann::json::exception& e) {
    if (auto fixed = ReplaceLoneSurrogates(*body)) {
      try {
        return parseOne(*fixed);
      } catch (const nlohmann::json::exception&) {
        // the first error is the one reported
      }
    }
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
