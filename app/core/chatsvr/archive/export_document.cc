/*
 * Turns the flat list of a session's turns into the JSON import document or into Markdown, and
 * builds the file name and header value for a download. Both writers index the turns by parent
 * first and use VersionKey to tell which answers belong to one question. The JSON writer walks
 * down from the root turn through the answered children; the Markdown writer follows only the path
 * shown and looks up sibling versions when asked. Nothing is kept between calls.
 */
#include "core/chatsvr/archive/export_document.h"

#include <map>
#include <unordered_map>

namespace chatsvr {
namespace {

using json = nlohmann::json;

// The children of every parent, in store order.
using Children = std::unordered_map<std::string, std::vector<const model::Turn*>>;

// The pointers lead into turns, so the vector must outlive the result and not change meanwhile.
// Each list keeps the order of turns, which the version numbers rely on.
Children ChildrenOf(const std::vector<model::Turn>& turns) {
  Children out;
  for (const model::Turn& t : turns) out[t.ParentTurnID].push_back(&t);
  return out;
}

// The child shown under a parent: the selected one when it is a child, else
// the newest (as visiblePath decides).
const model::Turn* Shown(const std::vector<const model::Turn*>& kids, const Selections& sel,
                         const std::string& parent) {
  if (auto it = sel.find(parent); it != sel.end()) {
    for (const model::Turn* c : kids) {
      if (c->ID == it->second) return c;
    }
  }
  const model::Turn* chosen = nullptr;
  for (const model::Turn* c : kids) {
    // Equal times are settled by the larger id, so the choice doesn't depend on the order of kids.
    if (chosen == nullptr || c->CreatedAt > chosen->CreatedAt ||
        (c->CreatedAt == chosen->CreatedAt && c->ID > chosen->ID)) {
      chosen = c;
    }
  }
  return chosen;
}

// What makes answered turns versions of one question.
std::string VersionKey(const model::Turn& t) {
  // The ids follow the text in attachment order, each after a \x1f: "Hi" with files a and b gives
  // Hi, \x1f, a, \x1f, b. The same files in another order make another question.
  std::string k = t.Q.Text;
  for (const model::Attachment& a : t.Q.Attachments) {
    k += '\x1f';
    k += a.ID;
  }
  return k;
}

// The children of one parent as user messages: each a list of turns.
std::vector<std::vector<const model::Turn*>> Groups(const std::vector<const model::Turn*>& kids,
                                                    const model::Turn* shown) {
  std::vector<std::vector<const model::Turn*>> groups;
  std::unordered_map<std::string, size_t> byKey;
  size_t shownGroup = SIZE_MAX;
  for (const model::Turn* c : kids) {
    size_t g;
    // An unanswered turn gets a group to itself and stays out of byKey, so the same question asked
    // twice without an answer gives two messages.
    if (!c->Answer) {
      g = groups.size();
      groups.emplace_back();
    } else {
      auto [it, made] = byKey.try_emplace(VersionKey(*c), groups.size());
      if (made) groups.emplace_back();
      g = it->second;
    }
    groups[g].push_back(c);
    if (c == shown) shownGroup = g;
  }
  // Moves the group of the shown child to the end and keeps the others in order. Take children A1,
  // B, A2, where A1 and A2 are versions of one question and A1 is shown: the groups [A1, A2], [B]
  // become [B], [A1, A2].
  if (shownGroup != SIZE_MAX && shownGroup + 1 != groups.size()) {
    auto moved = std::move(groups[shownGroup]);
    groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(shownGroup));
    groups.push_back(std::move(moved));
  }
  return groups;
}

json FileJSON(const model::Attachment& a) {
  json f = {{"id", a.ID}, {"name", a.Name}, {"mime", a.MIME}, {"size", a.Size}};
  if (a.IsImage) f["isImage"] = true;
  return f;
}

bool IsZh(std::string_view lang) { return lang.starts_with("zh"); }

// Both tables below fill the fields by position, so a new label goes at the same place in both;
// one left out at the end would be a null pointer.
struct Labels {
  const char* you;
  const char* assistant;
  const char* thinking;
  const char* attachments;
  const char* version;  // followed by " i / n"
  const char* stopped;
  const char* unfinished;
  const char* noAnswer;
};

constexpr Labels kEnglish = {"You", "Assistant", "Thinking", "Attachments", "Version",
                             "*(Stopped.)*", "*(The answer did not finish.)*", "*(No answer.)*"};
constexpr Labels kChinese = {"你", "助手", "思考过程", "附件", "版本",
                             "*（已停止）*", "*（回答未完成）*", "*（没有回答）*"};

// A missing key or a value of another type gives "", so a block of an unexpected shape doesn't
// throw here.
std::string Str(const json& b, const char* key) {
  auto it = b.find(key);
  return it != b.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Escapes what would end a link text early.
std::string LinkText(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '[' || c == ']' || c == '\\') out += '\\';
    if (c == '\n' || c == '\r') c = ' ';
    out += c;
  }
  return out;
}

// A target with a space, a parenthesis or an angle bracket goes inside <...>, so that Markdown
// doesn't end it early: a (b) becomes <a (b)>. Angle brackets within it are dropped, as they would
// clash with the outer pair.
std::string LinkTarget(std::string_view url) {
  if (url.find_first_of(" ()<>") == std::string_view::npos) return std::string(url);
  std::string out = "<";
  for (char c : url) {
    if (c == '<' || c == '>') continue;
    out += c;
  }
  return out + ">";
}

// Writes one answer: thinking as <details>, text with footnote marks, then
// the footnotes of the answer. note counts footnotes across the document.
void WriteAnswer(std::string& out, const model::Answer& a, const Labels& l, int& note) {
  std::vector<std::pair<int, std::pair<std::string, std::string>>> notes;  // n -> (url, title)
  std::map<std::string, int> byURL;
  std::string text;
  // Neighbouring text blocks collect in text, so an answer split into pieces by its citations
  // reads without breaks. Flushing before a thinking block keeps the blocks in order.
  auto flushText = [&] {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (!text.empty()) out += text + "\n\n";
    text.clear();
  };
  for (const model::Block& b : a.Blocks) {
    if (!b.is_object()) continue;
    const std::string type = Str(b, "type");
    if (type == "thinking") {
      flushText();
      std::string t = Str(b, "thinking");
      while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
      if (t.empty()) continue;
      out += "<details>\n<summary>" + std::string(l.thinking) + "</summary>\n\n" + t +
             "\n\n</details>\n\n";
    } else if (type == "text") {
      std::string piece = Str(b, "text");
      std::string marks;
      if (auto c = b.find("citations"); c != b.end() && c->is_array()) {
        for (const json& cit : *c) {
          if (!cit.is_object()) continue;
          const std::string url = Str(cit, "url");
          if (url.empty()) continue;
          // byURL lives for one answer while note runs through the document: a URL cited again
          // here keeps its number and first title, and in the next answer it gets a new number, so
          // no two footnotes share a label.
          auto [it, made] = byURL.try_emplace(url, 0);
          if (made) {
            it->second = ++note;
            std::string title = Str(cit, "title");
            notes.push_back({it->second, {url, title.empty() ? url : title}});
          }
          std::string mark = "[^" + std::to_string(it->second) + "]";
          // The closing bracket is part of mark, so [^1] isn't taken as present when only [^12]
          // is.
          if (marks.find(mark) == std::string::npos) marks += mark;
        }
      }
      if (!marks.empty()) {
        // Marks go before the trailing spaces and newlines: "Fact.\n" becomes "Fact.[^1]\n". In a
        // piece of nothing but blanks they go to the front.
        size_t end = piece.find_last_not_of(" \n");
        size_t cut = end == std::string::npos ? 0 : end + 1;
        piece = piece.substr(0, cut) + marks + piece.substr(cut);
      }
      text += piece;
    }
  }
  flushText();
  // Tested first, so a stopped answer gets this note alone, whatever its Status.
  if (a.StopReason == "user_stopped") {
    out += std::string(l.stopped) + "\n\n";
  } else if (a.Status != model::kStatusDone) {
    out += std::string(l.unfinished) + "\n\n";
  }
  for (const auto& [n, link] : notes) {
    out += "[^" + std::to_string(n) + "]: [" + LinkText(link.second) + "](" +
           LinkTarget(link.first) + ")\n";
  }
  if (!notes.empty()) out += "\n";
}

}  // namespace

nlohmann::json ExportDocument(const model::Session& s, const std::vector<model::Turn>& turns,
                              const Selections& selections) {
  const Children children = ChildrenOf(turns);
  json messages = json::array();
  // Parents to write, depth first with an explicit stack (a chain of any
  // length needs no call depth). Each entry: the parent turn id and the id
  // of the message the user messages under it point to ("" at the root).
  std::vector<std::pair<std::string, std::string>> stack = {{std::string(kRootTurn), ""}};
  std::unordered_map<std::string, bool> seen;
  while (!stack.empty()) {
    auto [parent, parentMsg] = std::move(stack.back());
    stack.pop_back();
    auto it = children.find(parent);
    if (it == children.end()) continue;
    const model::Turn* shown = Shown(it->second, selections, parent);
    for (const auto& group : Groups(it->second, shown)) {
      const model::Turn& first = *group.front();
      // The answers take the turn ids, so the question needs the prefix: turn t1 gives u-t1 and
      // t1.
      const std::string userID = "u-" + first.ID;
      json u = {{"id", userID},
                {"role", "user"},
                {"content", first.Q.Text},
                {"createdAt", first.Q.CreatedAt != 0 ? first.Q.CreatedAt : first.CreatedAt},
                {"parentId", parentMsg.empty() ? json(nullptr) : json(parentMsg)}};
      if (!first.Q.Attachments.empty()) {
        json files = json::array();
        for (const model::Attachment& a : first.Q.Attachments) files.push_back(FileJSON(a));
        u["files"] = std::move(files);
      }
      // The last turn of the group, its newest in store order, stands in when the shown child
      // belongs to another group.
      const model::Turn* chosen = group.back();
      for (const model::Turn* t : group) {
        if (t == shown) chosen = t;
      }
      if (first.Answer) u["selectedChildId"] = chosen->ID;
      messages.push_back(std::move(u));
      for (const model::Turn* t : group) {
        // A turn id goes on the stack at most once, so the walk ends even if ids repeat.
        if (seen[t->ID]) continue;
        seen[t->ID] = true;
        if (!t->Answer) continue;
        const model::Answer& a = *t->Answer;
        json m = {{"id", t->ID},
                  {"role", "assistant"},
                  {"parentId", userID},
                  {"createdAt", a.CreatedAt},
                  {"status", a.Status},
                  {"blocks", a.Blocks},
                  {"thinking", a.Thinking},
                  {"search", a.Search}};
        if (!a.StopReason.empty()) m["stopReason"] = a.StopReason;
        if (!a.Model.empty()) m["model"] = a.Model;
        messages.push_back(std::move(m));
        // Pushed after its message is written, so a message comes after the one its parentId
        // names. The id serves twice: as parent turn and as parent message.
        stack.push_back({t->ID, t->ID});
      }
    }
  }
  return json{{"title", s.Title},
              {"createdAt", s.CreatedAt},
              {"updatedAt", s.UpdatedAt},
              {"messages", std::move(messages)}};
}

std::string ExportMarkdown(const model::Session& s, const std::vector<model::Turn>& turns,
                           const Selections& selections, const MarkdownOptions& opt) {
  const Labels& l = IsZh(opt.language) ? kChinese : kEnglish;
  const Children children = ChildrenOf(turns);
  std::string out;
  std::string title = s.Title;
  for (char& c : title) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  out += "# " + (title.empty() ? std::string("…") : title) + "\n\n";
  int note = 0;
  for (const model::Turn& t : visiblePath(turns, &selections)) {
    out += "## " + std::string(l.you) + "\n\n";
    std::string q = t.Q.Text;
    while (!q.empty() && (q.back() == '\n' || q.back() == ' ')) q.pop_back();
    if (!q.empty()) out += q + "\n\n";
    if (!t.Q.Attachments.empty()) {
      out += std::string(l.attachments) + ":\n\n";
      for (const model::Attachment& a : t.Q.Attachments) out += "- " + a.Name + "\n";
      out += "\n";
    }
    out += "## " + std::string(l.assistant) + "\n\n";
    if (!t.Answer) {
      out += std::string(l.noAnswer) + "\n\n";
      continue;
    }
    WriteAnswer(out, *t.Answer, l, note);
    if (!opt.allVersions) continue;
    std::vector<const model::Turn*> versions;
    auto it = children.find(t.ParentTurnID);
    if (it != children.end()) {
      const std::string key = VersionKey(t);
      for (const model::Turn* c : it->second) {
        // The same rule as in Groups: same parent, same key, answered. In store order, version 1
        // is the oldest.
        if (c->Answer && VersionKey(*c) == key) versions.push_back(c);
      }
    }
    if (versions.size() < 2) continue;
    for (size_t i = 0; i < versions.size(); ++i) {
      // The shown version is already written above, so its number is left out: with the second of
      // three shown, the headings are 1 / 3 and 3 / 3.
      if (versions[i]->ID == t.ID) continue;
      out += "### " + std::string(l.version) + " " + std::to_string(i + 1) + " / " +
             std::to_string(versions.size()) + "\n\n";
      WriteAnswer(out, *versions[i]->Answer, l, note);
    }
  }
  while (out.ends_with("\n\n")) out.pop_back();
  return out;
}

std::string ExportFileName(std::string_view title, std::string_view ext) {
  std::string name;
  // Unsigned, so that the bytes of UTF-8 characters count as 0x80 and up and pass; as negative
  // chars they would fall under the control-character test.
  for (unsigned char c : title) {
    if (c < 0x20 || c == 0x7f || std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) !=
                                     std::string_view::npos) {
      name += '_';
    } else {
      name += static_cast<char>(c);
    }
  }
  auto blank = [](char c) { return c == ' ' || c == '_' || c == '.'; };
  while (!name.empty() && blank(name.back())) name.pop_back();
  size_t start = 0;
  while (start < name.size() && blank(name[start])) ++start;
  name.erase(0, start);
  if (name.size() > 80) {
    // name[cut] is the first byte to go; if it is a continuation byte, the cut would split a
    // character. Thirty 3-byte characters are 90 bytes: 80 and 79 fall inside one, so 78 bytes
    // stay. ext comes on top of the 80.
    size_t cut = 80;
    // Back to the start of a UTF-8 character.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  if (name.empty()) name = "conversation";
  return name + std::string(ext);
}

std::string AttachmentDisposition(std::string_view name) {
  std::string ascii, encoded;
  static const char* kHex = "0123456789ABCDEF";
  for (unsigned char c : name) {
    // One "_" for each byte, not each character: é.md, with the bytes C3 A9, gives
    // filename="__.md" and filename*=UTF-8''%C3%A9.md. A quote or backslash would upset the quoted
    // string.
    ascii += (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '%') ? static_cast<char>(c) : '_';
    if (std::isalnum(c) || std::string_view("-._~").find(static_cast<char>(c)) != std::string_view::npos) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

}  // namespace chatsvr
