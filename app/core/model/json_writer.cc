#include "core/model/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "core/model/records.h"

namespace model {

void JSONWriter::Separate() {
  if (!first_) out_ += ',';
  first_ = false;
}

void JSONWriter::BeginObject() {
  Separate();
  out_ += '{';
  first_ = true;
}

void JSONWriter::EndObject() {
  out_ += '}';
  first_ = false;
}

void JSONWriter::BeginArray() {
  Separate();
  out_ += '[';
  first_ = true;
}

void JSONWriter::EndArray() {
  out_ += ']';
  first_ = false;
}

void JSONWriter::Key(std::string_view key) {
  Separate();
  AppendJSONString(out_, key);
  out_ += ':';
  first_ = true;  // the value that follows takes no comma
}

void JSONWriter::String(std::string_view s) {
  Separate();
  AppendJSONString(out_, s);
}

void JSONWriter::Int(int64_t v) {
  Separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void JSONWriter::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
}

void JSONWriter::Raw(std::string_view json) {
  Separate();
  out_ += json;
}

void JSONWriter::Value(const nlohmann::json& j) { Raw(DumpJSON(j)); }

bool ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Eight ASCII bytes at a time.
    if (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    // Well-formed sequences (no overlong forms, no surrogates, at most
    // U+10FFFF): the lead byte fixes the length and the first trail's range.
    int n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (end - p <= n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int i = 2; i <= n; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += n + 1;
  }
  return true;
}

void AppendJSONString(std::string& out, std::string_view s) {
  if (!ValidUTF8(s)) {
    out += DumpJSON(nlohmann::json(std::string(s)));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

namespace {

using json = nlohmann::json;

// What a record member must hold for the encoder to write it back as it is.
enum class Want {
  kString,          // any string (always written)
  kNonEmptyString,  // written only when not empty
  kInt,             // an integer in int64 range (always written)
  kNonZeroInt,      // written only when not 0
  kTrue,            // written only when true
  kBlocks,          // an array of objects, each kept whole
  kAttachments,     // a non-empty array of attachment objects
  kUsage,           // a usage object
};

struct Member {
  std::string_view name;
  Want want;
  bool required;
};

struct Shape {
  const Member* members;
  size_t count;
};

constexpr Member kQ[] = {
    {"text", Want::kString, true},
    {"createdAt", Want::kInt, true},
    {"attachments", Want::kAttachments, false},
};
constexpr Member kAttachment[] = {
    {"id", Want::kNonEmptyString, false},  {"blobId", Want::kNonEmptyString, false},
    {"name", Want::kString, true},         {"mime", Want::kString, true},
    {"size", Want::kInt, true},            {"isImage", Want::kTrue, false},
};
constexpr Member kAnswer[] = {
    {"status", Want::kString, true},
    {"blocks", Want::kBlocks, true},
    {"createdAt", Want::kInt, true},
    {"stopReason", Want::kNonEmptyString, false},
    {"usage", Want::kUsage, false},
    {"model", Want::kNonEmptyString, false},
    {"thinking", Want::kTrue, false},
    {"search", Want::kTrue, false},
    {"latestReminder", Want::kNonEmptyString, false},
    {"title", Want::kNonEmptyString, false},
    {"durationMs", Want::kNonZeroInt, false},
};
constexpr Member kUsage[] = {
    {"input_tokens", Want::kInt, true},
    {"output_tokens", Want::kInt, true},
    {"cache_creation_input_tokens", Want::kInt, true},
    {"cache_read_input_tokens", Want::kInt, true},
    {"web_search_requests", Want::kNonZeroInt, false},
};

template <size_t N>
constexpr Shape ShapeOf(const Member (&m)[N]) {
  return {m, N};
}

// Follows the scanner's events and stops at the first thing the decoder
// would change. Inside a block every value is kept as it is.
class Checker {
 public:
  Checker(Shape root, std::string* status) : root_(root), status_(status) {}

  bool Null() { return scalar(nullptr); }
  bool Boolean(bool v) { return scalar(&v); }
  // An integer; inRange when it fits int64.
  bool Integer(bool inRange, bool nonZero) {
    if (inFree()) return true;
    Frame* f = object();
    if (f == nullptr || !inRange) return false;
    const Member* m = take(f);
    return m->want == Want::kInt || (m->want == Want::kNonZeroInt && nonZero);
  }
  // A number with a fraction or exponent; finite when it is a double.
  bool Float(bool finite) {
    // The decoder turns a whole float member into an integer.
    return inFree() && finite;
  }
  // A string value: its text between the quotes, escapes not undone.
  bool String(std::string_view raw, bool escaped) {
    if (inFree()) return true;
    Frame* f = object();
    if (f == nullptr) return false;
    const Member* m = take(f);
    if (m->want != Want::kString && (m->want != Want::kNonEmptyString || raw.empty())) {
      return false;
    }
    if (status_ != nullptr && f->shape.members == kAnswer && m->name == "status") {
      if (escaped) return false;  // decoded on the slow path
      *status_ = raw;
    }
    return true;
  }
  bool StartObject() {
    if (stack_.empty()) {
      if (started_) return false;
      started_ = true;
      stack_.push_back(Frame{Kind::kObject, root_});
      return true;
    }
    Frame& top = stack_.back();
    switch (top.kind) {
      case Kind::kFree:
        ++top.depth;
        return true;
      case Kind::kBlocks:
        stack_.push_back(Frame{Kind::kFree, {}, nullptr, 0, 1});
        return true;
      case Kind::kAttachments:
        ++top.depth;  // counts the elements
        stack_.push_back(Frame{Kind::kObject, ShapeOf(kAttachment)});
        return true;
      case Kind::kObject: {
        if (top.pending == nullptr) return false;
        const Member* m = take(&top);
        if (m->want != Want::kUsage) return false;
        stack_.push_back(Frame{Kind::kObject, ShapeOf(kUsage)});
        return true;
      }
    }
    return false;
  }
  bool Key(std::string_view raw, bool escaped) {
    Frame& top = stack_.back();
    if (top.kind == Kind::kFree) return true;
    if (escaped) return false;  // no member name needs an escape
    for (size_t i = 0; i < top.shape.count; ++i) {
      if (top.shape.members[i].name != raw) continue;
      if (top.seen & (1u << i)) return false;  // a repeated member
      top.seen |= 1u << i;
      top.pending = &top.shape.members[i];
      return true;
    }
    return false;  // a member the decoder drops
  }
  bool EndObject() {
    Frame& top = stack_.back();
    if (top.kind == Kind::kFree) {
      if (--top.depth == 0) stack_.pop_back();
      return true;
    }
    for (size_t i = 0; i < top.shape.count; ++i) {
      if (top.shape.members[i].required && !(top.seen & (1u << i))) return false;
    }
    stack_.pop_back();
    return true;
  }
  bool StartArray() {
    if (stack_.empty()) return false;
    Frame& top = stack_.back();
    if (top.kind == Kind::kFree) {
      ++top.depth;
      return true;
    }
    if (top.kind != Kind::kObject || top.pending == nullptr) return false;
    const Member* m = take(&top);
    if (m->want == Want::kBlocks) {
      stack_.push_back(Frame{Kind::kBlocks});
      return true;
    }
    if (m->want == Want::kAttachments) {
      stack_.push_back(Frame{Kind::kAttachments});
      return true;
    }
    return false;
  }
  bool EndArray() {
    Frame& top = stack_.back();
    if (top.kind == Kind::kFree) {
      if (--top.depth == 0) stack_.pop_back();
      return true;
    }
    // An empty attachment list is left out by the encoder.
    if (top.kind == Kind::kAttachments && top.depth == 0) return false;
    stack_.pop_back();
    return true;
  }

  bool complete() const { return started_ && stack_.empty(); }

 private:
  enum class Kind { kObject, kBlocks, kAttachments, kFree };
  struct Frame {
    Kind kind;
    Shape shape{};
    const Member* pending = nullptr;  // the member whose value comes next
    uint32_t seen = 0;                // members met so far, by index
    int depth = 0;                    // kFree: nesting; kAttachments: elements
  };

  bool inFree() const { return !stack_.empty() && stack_.back().kind == Kind::kFree; }
  // The object frame waiting for a member value; nullptr elsewhere (a value
  // inside the list of blocks or attachments, or at the top).
  Frame* object() {
    if (stack_.empty() || stack_.back().kind != Kind::kObject) return nullptr;
    Frame& f = stack_.back();
    return f.pending != nullptr ? &f : nullptr;
  }
  static const Member* take(Frame* f) {
    const Member* m = f->pending;
    f->pending = nullptr;
    return m;
  }
  bool scalar(const bool* b) {
    if (inFree()) return true;
    Frame* f = object();
    if (f == nullptr || b == nullptr) return false;  // null, or no member waits
    return take(f)->want == Want::kTrue && *b;
  }

  Shape root_;
  std::string* status_;
  bool started_ = false;
  std::vector<Frame> stack_;
};

// A JSON scanner that accepts what the document parser accepts (RFC 8259:
// well-formed UTF-8, escapes with paired surrogates, no leading zeros, one
// value with white space around it; a byte order mark at the start is left
// to the slow path) and hands each token to the Checker. String contents are
// not copied. Runs several times faster than the document parser's lexer,
// which is what decides the time to open a long session.
class Scanner {
 public:
  Scanner(std::string_view text, Checker& c) : p_(text.data()), end_(text.data() + text.size()), c_(c) {}

  bool Run() {
    if (!value(0)) return false;
    ws();
    return p_ == end_;
  }

 private:
  static constexpr int kMaxDepth = 256;  // deeper text takes the slow path

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }
  bool value(int depth) {
    ws();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': {
        std::string_view raw;
        bool escaped = false;
        return string(&raw, &escaped) && c_.String(raw, escaped);
      }
      case 't': return literal("true") && c_.Boolean(true);
      case 'f': return literal("false") && c_.Boolean(false);
      case 'n': return literal("null") && c_.Null();
      default: return number();
    }
  }
  bool object(int depth) {
    if (depth > kMaxDepth || !c_.StartObject()) return false;
    ++p_;
    ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return c_.EndObject();
    }
    for (;;) {
      ws();
      std::string_view raw;
      bool escaped = false;
      if (p_ == end_ || *p_ != '"' || !string(&raw, &escaped) || !c_.Key(raw, escaped)) {
        return false;
      }
      ws();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      if (!value(depth)) return false;
      ws();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      return c_.EndObject();
    }
  }
  bool array(int depth) {
    if (depth > kMaxDepth || !c_.StartArray()) return false;
    ++p_;
    ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return c_.EndArray();
    }
    for (;;) {
      if (!value(depth)) return false;
      ws();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      return c_.EndArray();
    }
  }
  static int hex(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  }
  // Four hex digits after "\u"; -1 when malformed.
  int unit() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex(p_[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    p_ += 4;
    return v;
  }
  bool string(std::string_view* raw, bool* escaped) {
    const char* start = ++p_;
    const char* plain = start;  // start of the bytes not yet checked as UTF-8
    for (;;) {
      // Plain bytes up to the next quote, backslash or control byte.
      const char* q = p_;
      while (q < end_ && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20) ++q;
      p_ = q;
      if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
      if (*p_ == '"') {
        if (!ValidUTF8(std::string_view(plain, p_ - plain))) return false;
        *raw = std::string_view(start, p_ - start);
        ++p_;
        return true;
      }
      // An escape: checked here, and the UTF-8 before it.
      if (!ValidUTF8(std::string_view(plain, p_ - plain))) return false;
      *escaped = true;
      ++p_;
      if (p_ == end_) return false;
      char e = *p_++;
      if (e == 'u') {
        int u = unit();
        if (u < 0) return false;
        if (u >= 0xDC00 && u <= 0xDFFF) return false;  // a low half alone
        if (u >= 0xD800 && u <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          p_ += 2;
          int lo = unit();
          if (lo < 0xDC00 || lo > 0xDFFF) return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
      plain = p_;
    }
  }
  bool number() {
    const char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    const char* intEnd = p_;
    bool isFloat = false;
    if (p_ < end_ && *p_ == '.') {
      isFloat = true;
      ++p_;
      const char* d = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == d) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      isFloat = true;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* d = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == d) return false;
    }
    if (isFloat) {
      std::string text(start, p_);
      return c_.Float(std::isfinite(std::strtod(text.c_str(), nullptr)));
    }
    // An integer that int64 cannot hold is unsigned or a float to the
    // document parser: kept inside a block (unless it overflows a double),
    // never a member value the decoder keeps as it is.
    const char* digits = start + (negative ? 1 : 0);
    uint64_t v = 0;
    bool fits = true;
    for (const char* d = digits; d < intEnd; ++d) {
      unsigned digit = static_cast<unsigned>(*d - '0');
      if (v > (UINT64_MAX - digit) / 10) {
        fits = false;
        break;
      }
      v = v * 10 + digit;
    }
    const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{INT64_MAX};
    if (!fits || v > limit) return c_.Float(intEnd - digits <= 308);
    return c_.Integer(true, v != 0);
  }

  const char* p_;
  const char* end_;
  Checker& c_;
};

bool Check(std::string_view text, Shape shape, std::string* status) {
  Checker c(shape, status);
  return Scanner(text, c).Run() && c.complete();
}

}  // namespace

bool CanonicalQ(std::string_view text) { return Check(text, ShapeOf(kQ), nullptr); }

bool CanonicalAnswer(std::string_view text, std::string* status) {
  return Check(text, ShapeOf(kAnswer), status);
}

}  // namespace model
