/*
 * Decodes an import document from JSON and encodes the result of an import. Small typed readers
 * fetch one member each and turn a wrong type into an error naming its path; the file, message and
 * request decoders are built on them and return the first error they meet. ParseJSONLimited is the
 * step from text to a JSON value and checks the nesting before it parses. Decoding moves the
 * blocks out of the value it is given, so a value can be decoded only once.
 */
#include "core/chatsvr/import/document.h"

#include <cmath>
#include <sstream>

#include "core/httpx/json.h"

namespace chatsvr {
namespace {

using json = nlohmann::json;

// where is the path of the member: a string as the size of a file gives "cannot decode string into
// messages[2].files[0].size of type integer".
base::Error WrongType(const std::string& where, const char* want, const json& got) {
  return httpx::InvalidJSON("cannot decode " + std::string(got.type_name()) + " into " + where +
                            " of type " + want);
}

// Typed readers for one member of obj; absent or null give the default.
base::Result<std::string> Str(const json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  // where is empty at the top level and otherwise ends in a dot, so adding the key gives the full
  // path.
  if (!it->is_string()) return base::Fail(WrongType(where + key, "string", *it));
  return it->get<std::string>();
}

// Unlike Str, this keeps an absent member apart from an empty string, which ParentID relies on:
// nullopt is the top of the tree, "" is an id.
base::Result<std::optional<std::string>> OptStr(const json& obj, const char* key,
                                                const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return base::Fail(WrongType(where + key, "string", *it));
  return std::optional<std::string>(it->get<std::string>());
}

base::Result<bool> Bool(const json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  if (!it->is_boolean()) return base::Fail(WrongType(where + key, "bool", *it));
  return it->get<bool>();
}

base::Result<int64_t> Int(const json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return int64_t{0};
  if (!it->is_number()) return base::Fail(WrongType(where + key, "integer", *it));
  // Only a non-number is an error; a number out of range, such as 1e300, passes the type check and
  // becomes 0.
  return WholeNumber(*it).value_or(0);
}

base::Result<ImportFile> FileFromJSON(const json& j, const std::string& where) {
  if (!j.is_object()) return base::Fail(WrongType(where, "object", j));
  const std::string at = where + ".";
  ImportFile f;
  auto id = Str(j, "id", at);
  if (!id) return base::Fail(id.error());
  auto name = Str(j, "name", at);
  if (!name) return base::Fail(name.error());
  auto mime = Str(j, "mime", at);
  if (!mime) return base::Fail(mime.error());
  auto size = Int(j, "size", at);
  if (!size) return base::Fail(size.error());
  auto img = Bool(j, "isImage", at);
  if (!img) return base::Fail(img.error());
  f.ID = std::move(*id);
  f.Name = std::move(*name);
  f.MIME = std::move(*mime);
  f.Size = *size;
  f.IsImage = *img;
  return f;
}

// j is not const because its blocks are moved out; the other members are copied.
base::Result<ImportMessage> MessageFromJSON(json& j, const std::string& where) {
  if (!j.is_object()) return base::Fail(WrongType(where, "object", j));
  const std::string at = where + ".";
  ImportMessage m;
  // The plain string members share one read and differ only in key and destination.
  for (auto [key, dst] : {std::pair{"id", &m.ID}, std::pair{"role", &m.Role},
                          std::pair{"content", &m.Content}, std::pair{"status", &m.Status},
                          std::pair{"stopReason", &m.StopReason}, std::pair{"model", &m.Model}}) {
    auto v = Str(j, key, at);
    if (!v) return base::Fail(v.error());
    *dst = std::move(*v);
  }
  auto created = Int(j, "createdAt", at);
  if (!created) return base::Fail(created.error());
  m.CreatedAt = *created;
  auto parent = OptStr(j, "parentId", at);
  if (!parent) return base::Fail(parent.error());
  m.ParentID = std::move(*parent);
  auto selected = OptStr(j, "selectedChildId", at);
  if (!selected) return base::Fail(selected.error());
  m.SelectedChildID = std::move(*selected);
  auto thinking = Bool(j, "thinking", at);
  if (!thinking) return base::Fail(thinking.error());
  m.Thinking = *thinking;
  auto search = Bool(j, "search", at);
  if (!search) return base::Fail(search.error());
  m.Search = *search;

  if (auto it = j.find("files"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(WrongType(at + "files", "array", *it));
    for (size_t i = 0; i < it->size(); ++i) {
      auto f = FileFromJSON((*it)[i], at + "files[" + std::to_string(i) + "]");
      if (!f) return base::Fail(f.error());
      m.Files.push_back(std::move(*f));
    }
  }
  if (auto it = j.find("blocks"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(WrongType(at + "blocks", "array", *it));
    m.Blocks.reserve(it->size());
    for (size_t i = 0; i < it->size(); ++i) {
      json& b = (*it)[i];
      // Only the outer type of a block is checked; its members are taken as they come.
      if (!b.is_object()) {
        return base::Fail(WrongType(at + "blocks[" + std::to_string(i) + "]", "object", b));
      }
      m.Blocks.push_back(std::move(b));  // the document is consumed
    }
  }
  return m;
}

}  // namespace

nlohmann::json ToJSON(const ImportSessionResult& r) {
  json j = {{"session", model::ToJSON(r.Session)}, {"synced", r.Synced}};
  // existing and warning appear only when they say something; session and synced are written in
  // every answer.
  if (r.Existing) j["existing"] = true;
  if (!r.Warning.empty()) j["warning"] = r.Warning;
  return j;
}

std::optional<int64_t> WholeNumber(const nlohmann::json& v) {
  // is_number_integer is also true for unsigned values, so these are excluded here and get their
  // own range check. Otherwise 9223372036854775808 would turn negative instead of giving nullopt.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 2^63 is the first value that does not fit; casting it (or infinity)
    // would be undefined.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
      return std::nullopt;
    }
    // The cast cuts towards zero: 1.9 gives 1 and -1.9 gives -1.
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// Counts open brackets in one pass without recursion, so deep input costs no stack. With maxDepth
// 2, [[1],["[["]] passes, since the brackets in the string do not count, while [[[ fails at its
// third bracket.
bool JSONDepthWithin(std::string_view text, size_t maxDepth) {
  size_t depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Reached only with depth above 0; a stray closing bracket would otherwise wrap the unsigned
      // count to a huge value and fail the next opening one.
      --depth;
    }
  }
  return true;
}

base::Result<nlohmann::json> ParseJSONLimited(std::string_view text) {
  // Blank text is answered here with a short message and never reaches the parser.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return base::Fail("EOF");
  // Runs on the raw text, so a value that is too deep is never built.
  if (!JSONDepthWithin(text, kMaxJSONDepth)) {
    return base::Fail("nesting deeper than " + std::to_string(kMaxJSONDepth) + " levels");
  }
  try {
    // Reading from a stream stops after the first value, whereas json::parse would reject trailing
    // text: {"a":1} tail yields the object.
    std::istringstream in{std::string(text)};
    json v;
    in >> v;  // one value; what follows is left alone
    return v;
  } catch (const json::exception& e) {
    std::string what = e.what();
    // Strip the library's "[json.exception.parse_error.101] " tag.
    if (auto p = what.find("] "); what.starts_with("[json.exception") && p != std::string::npos) {
      what = what.substr(p + 2);
    }
    return base::Fail(what);
  }
}

base::Result<ImportSessionRequest> ImportRequestFromJSON(nlohmann::json& j) {
  if (!j.is_object()) {
    return base::Fail(httpx::InvalidJSON("cannot decode " + std::string(j.type_name()) + " into object"));
  }
  ImportSessionRequest req;
  // The empty prefix makes errors at this level name the bare key, such as "title".
  auto source = Str(j, "sourceId", "");
  if (!source) return base::Fail(source.error());
  req.SourceID = std::move(*source);
  auto title = Str(j, "title", "");
  if (!title) return base::Fail(title.error());
  req.Title = std::move(*title);
  auto created = Int(j, "createdAt", "");
  if (!created) return base::Fail(created.error());
  req.CreatedAt = *created;
  auto updated = Int(j, "updatedAt", "");
  if (!updated) return base::Fail(updated.error());
  req.UpdatedAt = *updated;
  // A document without messages is not an error here; the list just stays empty.
  if (auto it = j.find("messages"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(WrongType("messages", "array", *it));
    req.Messages.reserve(it->size());
    for (size_t i = 0; i < it->size(); ++i) {
      auto m = MessageFromJSON((*it)[i], "messages[" + std::to_string(i) + "]");
      // One bad message rejects the whole request, but the blocks of earlier messages have already
      // left j. A moved-from block is null, so decoding j again would fail on its type.
      if (!m) return base::Fail(m.error());
      req.Messages.push_back(std::move(*m));
    }
  }
  return req;
}

}  // namespace chatsvr
