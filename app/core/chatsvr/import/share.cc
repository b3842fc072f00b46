/*
 * Recognises share links and turns the share endpoint's JSON into an import document, with no
 * network access or stored state. ImportShare takes the id from officialShareID, fetches and
 * parses the answer, passes it to decodeOfficialShare and gives the resulting title and messages
 * to buildOfficialShareImport. The decoder is strict, so one envelope member of the wrong type
 * refuses the whole answer; the builder is lenient and skips messages and fragments it can't use.
 * The fragment readers accept any JSON value and return something empty when it has the wrong
 * shape.
 */
#include "core/chatsvr/import/share.h"

#include <boost/url/parse.hpp>
#include <cmath>
#include <cstdio>

#include "core/apierr/apierr.h"
#include "core/base/strings.h"
#include "core/chatsvr/import/document.h"
#include "core/httpx/http.h"

namespace chatsvr {
namespace {

using json = nlohmann::json;

// Compared without letter case; a share with this title is named after its first question instead.
constexpr const char* kSharedTitle = "Shared Conversation";
constexpr const char* kDefaultShareTitle = "来自分享的对话";
constexpr size_t kTitleCodePoints = 32;

base::Error URLInvalid(std::string message) {
  return apierr::New(400, "OFFICIAL_SHARE_URL_INVALID", std::move(message));
}

// ASCII only and independent of the locale: the bytes of multi-byte characters fall outside a to z
// and pass unchanged.
std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The first n code points of UTF-8 text.
std::string CutCodePoints(const std::string& s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // UTF-8 continuation bytes look like 10xxxxxx, so any other byte starts a code point. The cut
    // falls just before the start of code point n + 1: "aéb" with n = 2 reaches 'b' at byte 3 and
    // returns "aé", never half a character.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

// The pointer refers into obj and lasts only as long as obj is alive and unchanged. A member that
// is present but null gives a pointer to a null value, not nullptr.
const json* Member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Absent, null and structured members all read as "", so callers need one test for emptiness. A
// numeric id 7 reads as "7".
std::string TextOf(const json& obj, const char* key) {
  const json* v = Member(obj, key);
  return v ? anyString(*v) : "";
}

// Milliseconds from seconds; nullopt when not positive, not finite or too
// large for a 64-bit count of milliseconds.
std::optional<int64_t> MillisFromSeconds(double secs) {
  double ms = secs * 1000;
  // The upper bound is 2^63, the first double past int64_t, and must be tested before the cast,
  // which is undefined for such values. 0.0005 seconds is half a millisecond and counts as no
  // time.
  if (!std::isfinite(ms) || ms >= 9223372036854775808.0 || ms < 1) return std::nullopt;
  return static_cast<int64_t>(ms);
}

}  // namespace

std::string OfficialChatHost() { return TESSIV_OFFICIAL_CHAT_HOST; }

base::Error ShareInvalid() {
  return apierr::New(502, "OFFICIAL_SHARE_INVALID", "Vantrel 分享内容格式无法识别");
}

base::Error ShareUnavailable(std::string message) {
  return apierr::New(502, "OFFICIAL_SHARE_UNAVAILABLE", std::move(message));
}

base::Result<std::string> officialShareID(std::string_view link, std::string_view host) {
  // Kept in a named variable because the parsed URL and the host taken from it refer to its bytes.
  const std::string s = base::TrimSpace(link);
  if (s.empty()) {
    return base::Fail(apierr::New(400, "OFFICIAL_SHARE_URL_REQUIRED", "请粘贴 Vantrel 分享链接"));
  }
  auto u = boost::urls::parse_uri_reference(s);
  // Text without a scheme, such as "name/share/abc", can parse as a relative path; it has no host
  // and is refused here.
  if (!u || u->encoded_host_and_port().empty()) return base::Fail(URLInvalid("分享链接格式不正确"));
  const std::string_view got = u->encoded_host_and_port();
  if (got != host && got != "www." + std::string(host)) {
    return base::Fail(URLInvalid("只支持 " + std::string(host) + " 的分享链接"));
  }
  std::string path = u->path();
  size_t b = path.find_first_not_of('/');
  size_t e = path.find_last_not_of('/');
  // Outer slashes go first, so "/share/abc123/" splits into "share" and "abc123". An empty path
  // still yields one empty segment, which the size check below refuses; "/share//x" fails on its
  // empty second segment.
  path = b == std::string::npos ? "" : path.substr(b, e - b + 1);
  std::vector<std::string> segs;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    segs.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (segs.size() < 2 || segs[0] != "share" || segs[1].empty()) {
    return base::Fail(URLInvalid("不是有效的 Vantrel 分享链接"));
  }
  // ImportShare puts the id into the request URL and the Referer header, and these characters mean
  // the same in both without escaping.
  for (char c : segs[1]) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return base::Fail(URLInvalid("分享 ID 格式不正确"));
    }
  }
  return segs[1];
}

std::string anyString(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  // Must come before the next test, which is also true for unsigned numbers: read as int64_t,
  // values above its maximum would come out wrong.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return "";
    char buf[400];  // the largest double has 309 digits
    // std::round takes halves away from zero, so 2.5 gives "3", where the format alone would give
    // "2". -0.4 rounds to negative zero, printed "-0", hence the line below.
    std::snprintf(buf, sizeof buf, "%.0f", std::round(d));
    std::string out = buf;
    return out == "-0" ? "0" : out;
  }
  return "";
}

double anyFloat(const json& v) {
  if (!v.is_number()) return 0;
  double d = v.get<double>();
  return std::isfinite(d) ? d : 0;
}

// The first match decides even when its content is empty; later fragments of that kind are not
// tried.
std::string firstFragmentText(const json& fragments, std::string_view kind) {
  if (!fragments.is_array()) return "";
  for (const json& f : fragments) {
    if (f.is_object() && Upper(TextOf(f, "type")) == kind) return TextOf(f, "content");
  }
  return "";
}

// Blocks keep the order of the fragments. Other types and empty content add no block.
std::vector<model::Block> officialBlocks(const json& fragments) {
  std::vector<model::Block> out;
  if (!fragments.is_array()) return out;
  for (const json& f : fragments) {
    if (!f.is_object()) continue;
    const std::string type = Upper(TextOf(f, "type"));
    std::string content = TextOf(f, "content");
    if (content.empty()) continue;
    if (type == "RESPONSE") {
      out.push_back({{"type", "text"}, {"text", std::move(content)}});
    } else if (type == "TEMPLATE_RESPONSE") {
      out.push_back({{"type", "text"}, {"text", std::move(content)}, {"isTemplate", true}});
    } else if (type == "THINK") {
      json b = {{"type", "thinking"}, {"thinking", std::move(content)}};
      // The original JSON number is copied, so a whole 3 stays whole. Zero, negative or
      // non-numeric times leave the key out.
      if (const json* e = Member(f, "elapsed_secs"); e && anyFloat(*e) > 0) b["elapsedSeconds"] = *e;
      out.push_back(std::move(b));
    }
  }
  return out;
}

std::vector<ImportFile> officialFiles(const json& fragments) {
  std::vector<ImportFile> out;
  if (!fragments.is_array()) return out;
  for (const json& f : fragments) {
    if (!f.is_object() || Upper(TextOf(f, "type")) != "FILE") continue;
    const json* files = Member(f, "files");
    if (!files || !files->is_array()) continue;
    for (const json& x : *files) {
      if (!x.is_object()) continue;
      ImportFile file;
      file.ID = TextOf(x, "file_id");
      file.Name = TextOf(x, "name");
      file.MIME = TextOf(x, "mime");
      // Going through anyFloat makes a size that isn't a number 0 instead of an error.
      if (const json* size = Member(x, "size")) file.Size = WholeNumber(json(anyFloat(*size))).value_or(0);
      file.IsImage = file.MIME.size() > 5 && file.MIME.starts_with("image/");
      out.push_back(std::move(file));
    }
  }
  return out;
}

// The first pass converts the messages; the reply selection and the title come after it because
// both need the complete list.
base::Result<OfficialShareImport> buildOfficialShareImport(std::string_view title,
                                                           const json& messages, int64_t nowMS) {
  OfficialShareImport out;
  out.doc.Title = base::TrimSpace(title);
  std::optional<std::string> lastReply;
  // Stands in for absent fragments; the readers below return nothing for it. Static, so the
  // reference stays valid.
  static const json kNull;
  if (messages.is_array()) {
    for (const json& v : messages) {
      if (!v.is_object()) continue;
      ImportMessage m;
      m.ID = TextOf(v, "message_id");
      if (m.ID.empty()) continue;
      m.Role = Lower(TextOf(v, "role"));
      // Both ids go through TextOf, so a numeric parent_id 1 matches a numeric message_id 1. Null
      // or absent leaves the message without a parent.
      if (std::string p = TextOf(v, "parent_id"); !p.empty()) m.ParentID = std::move(p);
      const json* at = Member(v, "inserted_at");
      m.CreatedAt = MillisFromSeconds(at ? anyFloat(*at) : 0).value_or(nowMS);
      const json* think = Member(v, "thinking_enabled");
      // Only a JSON true counts; the type test also keeps get<bool> from throwing on 1 or "true".
      m.Thinking = think && think->is_boolean() && think->get<bool>();
      const json* search = Member(v, "search_enabled");
      m.Search = search && search->is_boolean() && search->get<bool>();
      m.Status = TextOf(v, "status");
      const json* fr = Member(v, "fragments");
      const json& fragments = fr ? *fr : kNull;
      if (m.Role == "user") {
        m.Content = firstFragmentText(fragments, "REQUEST");
      } else {
        m.Blocks = officialBlocks(fragments);
      }
      m.Files = officialFiles(fragments);
      if (!m.Files.empty()) {
        out.warnings.push_back(std::to_string(m.Files.size()) + " 个附件需要重新上传");
      }
      // Overwritten by each reply, so it ends as the last one in list order, whatever the times
      // say.
      if (m.Role == "assistant") lastReply = m.ID;
      out.doc.Messages.push_back(std::move(m));
    }
  }
  if (out.doc.Messages.empty()) {
    return base::Fail(apierr::New(404, "OFFICIAL_SHARE_EMPTY", "分享里没有可导入的消息"));
  }
  // Selects the last reply under its question. With question m1 and replies m2 and m3, lastReply
  // is m3, its parent m1, and m1 gets SelectedChildID m3. Nothing is selected when the parent is
  // absent or not a user message.
  if (lastReply) {
    std::optional<std::string> parentOfReply;
    for (const ImportMessage& m : out.doc.Messages) {
      if (m.ID == *lastReply && m.Role == "assistant") parentOfReply = m.ParentID;
    }
    if (parentOfReply) {
      for (ImportMessage& m : out.doc.Messages) {
        if (m.Role == "user" && m.ID == *parentOfReply) m.SelectedChildID = *lastReply;
      }
    }
  }
  // Questions that are blank after trimming are passed over. If none has text, a "Shared
  // Conversation" title stays, and the default below serves only an empty one.
  if (out.doc.Title.empty() || httpx::EqualFold(out.doc.Title, kSharedTitle)) {
    for (const ImportMessage& m : out.doc.Messages) {
      if (m.Role != "user") continue;
      if (std::string c = base::TrimSpace(m.Content); !c.empty()) {
        out.doc.Title = CutCodePoints(c, kTitleCodePoints);
        break;
      }
    }
  }
  if (out.doc.Title.empty()) out.doc.Title = kDefaultShareTitle;
  return out;
}

base::Result<OfficialShareContent> decodeOfficialShare(const json& env) {
  // Absent and null members read as zero values; anything of another type
  // is a format the import does not know.
  auto get = [](const json& obj, const char* key, auto test) -> base::Result<const json*> {
    // Three outcomes: a failure for a wrong type, a null pointer for absent or null, otherwise a
    // pointer into env.
    const json* v = Member(obj, key);
    if (!v || v->is_null()) return static_cast<const json*>(nullptr);
    if (!test(*v)) return base::Fail(ShareInvalid());
    return v;
  };
  auto isObject = [](const json& v) { return v.is_object(); };
  auto isString = [](const json& v) { return v.is_string(); };
  auto isArray = [](const json& v) { return v.is_array(); };
  // A code written as 0.0 is refused. Requiring a value from WholeNumber here is what lets intOf
  // dereference it unchecked.
  auto isInt = [](const json& v) { return v.is_number_integer() && WholeNumber(v).has_value(); };
  auto intOf = [](const json* v) { return v ? *WholeNumber(*v) : int64_t{0}; };
  auto strOf = [](const json* v) { return v ? v->get<std::string>() : std::string(); };

  if (!env.is_object()) return base::Fail(ShareInvalid());
  auto code = get(env, "code", isInt);
  auto msg = get(env, "msg", isString);
  auto data = get(env, "data", isObject);
  if (!code || !msg || !data) return base::Fail(ShareInvalid());
  static const json kEmpty = json::object();
  // The first star opens the result, the second the pointer, so the failure check above must come
  // first. Both branches are lasting objects, so nothing is copied.
  const json& d = *data ? **data : kEmpty;
  auto bizCode = get(d, "biz_code", isInt);
  auto bizMsg = get(d, "biz_msg", isString);
  auto bizData = get(d, "biz_data", isObject);
  if (!bizCode || !bizMsg || !bizData) return base::Fail(ShareInvalid());
  const json& bd = *bizData ? **bizData : kEmpty;
  auto title = get(bd, "title", isString);
  auto messages = get(bd, "messages", isArray);
  if (!title || !messages) return base::Fail(ShareInvalid());

  // Tested after the types, so a malformed answer is 502 even when its code is not 0. The inner
  // message is preferred to the outer one.
  if (intOf(*code) != 0 || intOf(*bizCode) != 0) {
    std::string text = strOf(*bizMsg);
    if (text.empty()) text = strOf(*msg);
    if (text.empty()) text = "分享不存在或已失效";
    return base::Fail(apierr::New(404, "OFFICIAL_SHARE_NOT_FOUND", std::move(text)));
  }
  OfficialShareContent out;
  out.title = strOf(*title);
  // Without messages the list stays an empty array, which buildOfficialShareImport reports as
  // OFFICIAL_SHARE_EMPTY.
  if (*messages) out.messages = **messages;
  return out;
}

}  // namespace chatsvr
