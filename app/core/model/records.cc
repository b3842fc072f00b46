/*
 * Turns conversation records into JSON values and back, and JSON values into text and back.
 * Decoding goes from FromJSON through Run into a Decode function, which reads members through
 * Fields while a path such as "turn.answer" grows with the depth. A mismatch throws DecodeError
 * with that path, and Run turns it into an error result, so callers see no exception from a bad
 * record. The two directions depend on each other: ToJSON leaves out certain members at their zero
 * value, and decoding gives a missing member that same value.
 */
#include "core/model/records.h"

#include <cmath>
#include <limits>

namespace model {
namespace {

using nlohmann::json;

// Thrown inside this file only; every FromJSON turns it into an Error.
struct DecodeError {
  // The whole message, path included; Run passes it on unchanged.
  std::string text;
};

// Builds messages such as "q.text: want string, got number". The type name comes from the JSON
// library, which says "number" for whole and fractional values alike.
[[noreturn]] void Fail(const std::string& path, std::string_view want, const json& got) {
  throw DecodeError{path + ": want " + std::string(want) + ", got " + got.type_name()};
}

// Reads the members of one JSON object. A missing member or a null keeps the
// zero value the caller put in `out`.
class Fields {
 public:
  // Null is let through and then acts as an object without members, so a null record or a null
  // entry in an attachment list decodes to a record of zero values. Only a reference to the value
  // is kept, so it must outlive this object.
  Fields(const json& j, std::string path) : j_(j), path_(std::move(path)) {
    if (!j_.is_object() && !j_.is_null()) Fail(path_, "object", j_);
  }

  // The member, or nullptr when missing or null.
  const json* Get(const char* key) const {
    // Only null can get here, as the constructor has refused every other kind that is not an
    // object.
    if (!j_.is_object()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    // Points into the document itself, so it is valid only while that document lives unchanged.
    return &*it;
  }
  std::string Path(const char* key) const { return path_ + "." + key; }

  void Str(const char* key, std::string& out) const {
    if (const json* v = Get(key)) {
      if (!v->is_string()) Fail(Path(key), "string", *v);
      // Taking a reference avoids building a temporary string before the copy into out.
      out = v->get_ref<const std::string&>();
    }
  }
  void Bool(const char* key, bool& out) const {
    if (const json* v = Get(key)) {
      if (!v->is_boolean()) Fail(Path(key), "boolean", *v);
      out = v->get<bool>();
    }
  }
  void Int(const char* key, int64_t& out) const {
    if (const json* v = Get(key)) out = ToInt(*v, Path(key));
  }

 private:
  static int64_t ToInt(const json& v, const std::string& path) {
    // The library counts unsigned numbers as integers too, hence the second test. Its parser
    // stores 5 as unsigned and -5 as signed, so ordinary input takes both this branch and the
    // next.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      // 9223372036854775807 still passes; 18446744073709551615 would turn negative in the cast
      // below and is refused instead.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        throw DecodeError{path + ": number out of range"};
      }
      return static_cast<int64_t>(u);
    }
    if (v.is_number_float()) {
      // Some writers print whole numbers with a fraction ("5.0").
      double d = v.get<double>();
      // 5.0 becomes 5, while 1.5 differs from its truncation and fails. The bounds lie just inside
      // the int64_t range of about 9.22e18, which keeps the cast defined; whole numbers too long
      // for 64 bits arrive here as doubles and fail on them. NaN fails the first test because it
      // is unequal to itself.
      if (std::trunc(d) != d || d < -9.2e18 || d > 9.2e18) {
        throw DecodeError{path + ": want integer, got " + v.dump()};
      }
      return static_cast<int64_t>(d);
    }
    Fail(path, "integer", v);
  }

  const json& j_;
  std::string path_;
};

// ServerID is not read, so it stays empty even when the JSON has a member of that name.
Session DecodeSession(const json& j, const std::string& path) {
  Fields f(j, path);
  Session s;
  f.Str("id", s.ID);
  f.Str("title", s.Title);
  f.Str("ownerDeviceId", s.OwnerID);
  f.Int("createdAt", s.CreatedAt);
  f.Int("updatedAt", s.UpdatedAt);
  f.Str("syncState", s.SyncState);
  return s;
}

Attachment DecodeAttachment(const json& j, const std::string& path) {
  Fields f(j, path);
  Attachment a;
  f.Str("id", a.ID);
  f.Str("blobId", a.BlobID);
  f.Str("name", a.Name);
  f.Str("mime", a.MIME);
  f.Int("size", a.Size);
  f.Bool("isImage", a.IsImage);
  return a;
}

Q DecodeQ(const json& j, const std::string& path) {
  Fields f(j, path);
  Q q;
  f.Str("text", q.Text);
  // A missing or null list leaves the vector empty; a present value of another kind is an error,
  // not an empty list.
  if (const json* list = f.Get("attachments")) {
    std::string lp = f.Path("attachments");
    if (!list->is_array()) Fail(lp, "array", *list);
    for (size_t i = 0; i < list->size(); i++) {
      // The index becomes part of the path, so a bad flag in the second entry is reported as
      // "q.attachments[1].isImage".
      q.Attachments.push_back(DecodeAttachment((*list)[i], lp + "[" + std::to_string(i) + "]"));
    }
  }
  f.Int("createdAt", q.CreatedAt);
  return q;
}

Usage DecodeUsage(const json& j, const std::string& path) {
  Fields f(j, path);
  Usage u;
  f.Int("input_tokens", u.InputTokens);
  f.Int("output_tokens", u.OutputTokens);
  f.Int("cache_creation_input_tokens", u.CacheCreationInputTokens);
  f.Int("cache_read_input_tokens", u.CacheReadInputTokens);
  f.Int("web_search_requests", u.WebSearchRequests);
  return u;
}

std::vector<Block> DecodeBlocks(const json& j, const std::string& path) {
  std::vector<Block> out;
  // Through DecodeAnswer a null never arrives, as Get filters it out; it can when a block list is
  // decoded on its own.
  if (j.is_null()) return out;
  if (!j.is_array()) Fail(path, "array", j);
  out.reserve(j.size());
  for (size_t i = 0; i < j.size(); i++) {
    const json& b = j[i];
    if (b.is_null()) {
      // Readers index blocks by key, so every block is an object.
      out.push_back(json::object());
      continue;
    }
    if (!b.is_object()) Fail(path + "[" + std::to_string(i) + "]", "object", b);
    // The block is copied whole, unknown keys included, and its "type" is not checked.
    out.push_back(b);
  }
  return out;
}

Answer DecodeAnswer(const json& j, const std::string& path) {
  Fields f(j, path);
  Answer a;
  // Any string is accepted as a status; it is not compared with the known ones.
  f.Str("status", a.Status);
  f.Str("stopReason", a.StopReason);
  if (const json* b = f.Get("blocks")) a.Blocks = DecodeBlocks(*b, f.Path("blocks"));
  // Presence is kept apart from zero: no usage leaves the optional empty, while "usage":{} sets it
  // with all counts 0, and ToJSON then writes it out again.
  if (const json* u = f.Get("usage")) a.Usage = DecodeUsage(*u, f.Path("usage"));
  f.Str("model", a.Model);
  f.Bool("thinking", a.Thinking);
  f.Bool("search", a.Search);
  f.Str("latestReminder", a.LatestReminder);
  f.Str("title", a.Title);
  f.Int("durationMs", a.DurationMs);
  f.Int("createdAt", a.CreatedAt);
  return a;
}

Turn DecodeTurn(const json& j, const std::string& path) {
  Fields f(j, path);
  Turn t;
  f.Str("id", t.ID);
  f.Str("parentTurnId", t.ParentTurnID);
  if (const json* q = f.Get("q")) t.Q = DecodeQ(*q, f.Path("q"));
  f.Int("createdAt", t.CreatedAt);
  // A missing or null answer leaves the optional empty, which Closed reports as not closed.
  if (const json* a = f.Get("answer")) t.Answer = DecodeAnswer(*a, f.Path("answer"));
  return t;
}

template <typename T, typename Fn>
base::Result<T> Run(Fn fn) {
  // DecodeError does not derive from std::exception and so needs a handler of its own. The second
  // handler covers what the JSON and standard libraries throw.
  try {
    return fn();
  } catch (const DecodeError& e) {
    return base::Fail(e.text);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

}  // namespace

// Every status except "streaming" counts as closed, "aborted" and an empty one included.
bool Turn::Closed() const { return Answer.has_value() && Answer->Status != kStatusStreaming; }

nlohmann::json ToJSON(const Session& s) {
  json j = {{"id", s.ID},
            {"title", s.Title},
            {"ownerDeviceId", s.OwnerID},
            {"createdAt", s.CreatedAt},
            {"updatedAt", s.UpdatedAt}};
  if (!s.SyncState.empty()) j["syncState"] = s.SyncState;
  return j;
}

nlohmann::json ToJSON(const Attachment& a) {
  json j = json::object();
  if (!a.ID.empty()) j["id"] = a.ID;
  if (!a.BlobID.empty()) j["blobId"] = a.BlobID;
  // Name, type and size are written even when empty or 0, unlike the members tested around them.
  j["name"] = a.Name;
  j["mime"] = a.MIME;
  j["size"] = a.Size;
  if (a.IsImage) j["isImage"] = true;
  return j;
}

nlohmann::json ToJSON(const Q& q) {
  json j = {{"text", q.Text}, {"createdAt", q.CreatedAt}};
  // An empty list is left out, so a text that holds "attachments":[] does not come back the same.
  if (!q.Attachments.empty()) {
    json list = json::array();
    for (const auto& a : q.Attachments) list.push_back(ToJSON(a));
    j["attachments"] = std::move(list);
  }
  return j;
}

nlohmann::json ToJSON(const Usage& u) {
  json j = {{"input_tokens", u.InputTokens},
            {"output_tokens", u.OutputTokens},
            {"cache_creation_input_tokens", u.CacheCreationInputTokens},
            {"cache_read_input_tokens", u.CacheReadInputTokens}};
  if (u.WebSearchRequests != 0) j["web_search_requests"] = u.WebSearchRequests;
  return j;
}

nlohmann::json ToJSON(const std::vector<Block>& blocks) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  json list = json::array();
  for (const auto& b : blocks) list.push_back(b);
  return list;
}

nlohmann::json ToJSON(const Answer& a) {
  json j = {{"status", a.Status}, {"blocks", ToJSON(a.Blocks)}, {"createdAt", a.CreatedAt}};
  if (!a.StopReason.empty()) j["stopReason"] = a.StopReason;
  if (a.Usage) j["usage"] = ToJSON(*a.Usage);
  if (!a.Model.empty()) j["model"] = a.Model;
  if (a.Thinking) j["thinking"] = true;
  if (a.Search) j["search"] = true;
  if (!a.LatestReminder.empty()) j["latestReminder"] = a.LatestReminder;
  if (!a.Title.empty()) j["title"] = a.Title;
  if (a.DurationMs != 0) j["durationMs"] = a.DurationMs;
  return j;
}

nlohmann::json ToJSON(const Turn& t) {
  json j = {{"id", t.ID},
            {"parentTurnId", t.ParentTurnID},
            {"q", ToJSON(t.Q)},
            {"createdAt", t.CreatedAt}};
  if (t.Answer) j["answer"] = ToJSON(*t.Answer);
  return j;
}

template <>
base::Result<Session> FromJSON<Session>(const nlohmann::json& j) {
  // The name given here is the root of every error path of this record. The lambda may capture by
  // reference because Run calls it before returning.
  return Run<Session>([&] { return DecodeSession(j, "session"); });
}
template <>
base::Result<Attachment> FromJSON<Attachment>(const nlohmann::json& j) {
  return Run<Attachment>([&] { return DecodeAttachment(j, "attachment"); });
}
template <>
base::Result<Q> FromJSON<Q>(const nlohmann::json& j) {
  return Run<Q>([&] { return DecodeQ(j, "q"); });
}
template <>
base::Result<Usage> FromJSON<Usage>(const nlohmann::json& j) {
  return Run<Usage>([&] { return DecodeUsage(j, "usage"); });
}
template <>
base::Result<Answer> FromJSON<Answer>(const nlohmann::json& j) {
  return Run<Answer>([&] { return DecodeAnswer(j, "answer"); });
}
template <>
base::Result<Turn> FromJSON<Turn>(const nlohmann::json& j) {
  return Run<Turn>([&] { return DecodeTurn(j, "turn"); });
}
template <>
base::Result<std::vector<Block>> FromJSON<std::vector<Block>>(const nlohmann::json& j) {
  return Run<std::vector<Block>>([&] { return DecodeBlocks(j, "blocks"); });
}

std::string DumpJSON(const nlohmann::json& j) {
  // No indentation, and characters beyond ASCII stay as UTF-8 instead of escapes. The replace
  // handler puts U+FFFD for invalid bytes, where the library's default would throw.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

base::Result<nlohmann::json> ParseJSON(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view msg = e.what();
    if (!msg.empty() && msg.front() == '[') {
      if (auto end = msg.find("] "); end != std::string_view::npos) msg.remove_prefix(end + 2);
    }
    // The message is copied here, since the view refers to memory owned by the exception.
    return base::Fail("invalid JSON: " + std::string(msg));
  }
}

}  // namespace model
