#include "core/model/json_writer.h"

#include <charconv>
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

// Walks the parser's events and stops at the first thing the decoder would
// change. Inside a block every value is kept as it is.
class Checker final : public nlohmann::json_sax<json> {
 public:
  Checker(Shape root, std::string* status) : root_(root), status_(status) {}

  bool null() override { return scalar(nullptr); }
  bool boolean(bool v) override { return scalar(&v); }
  bool number_integer(number_integer_t v) override { return integer(true, v != 0); }
  bool number_unsigned(number_unsigned_t v) override {
    return integer(v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), v != 0);
  }
  bool number_float(number_float_t, const string_t&) override {
    if (inFree()) return true;
    return false;  // the decoder turns a whole float into an integer
  }
  bool string(string_t& v) override {
    if (inFree()) return true;
    Frame* f = object();
    if (f == nullptr) return false;
    const Member* m = f->pending;
    f->pending = nullptr;
    if (m->want == Want::kString || (m->want == Want::kNonEmptyString && !v.empty())) {
      if (status_ != nullptr && f->shape.members == kAnswer && m->name == "status") *status_ = v;
      return true;
    }
    return false;
  }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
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
        const Member* m = top.pending;
        top.pending = nullptr;
        if (m == nullptr || m->want != Want::kUsage) return false;
        stack_.push_back(Frame{Kind::kObject, ShapeOf(kUsage)});
        return true;
      }
    }
    return false;
  }
  bool key(string_t& k) override {
    Frame& top = stack_.back();
    if (top.kind == Kind::kFree) return true;
    for (size_t i = 0; i < top.shape.count; ++i) {
      if (top.shape.members[i].name != k) continue;
      if (top.seen & (1u << i)) return false;  // a repeated member
      top.seen |= 1u << i;
      top.pending = &top.shape.members[i];
      return true;
    }
    return false;  // a member the decoder drops
  }
  bool end_object() override {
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
  bool start_array(std::size_t) override {
    if (stack_.empty()) return false;
    Frame& top = stack_.back();
    if (top.kind == Kind::kFree) {
      ++top.depth;
      return true;
    }
    if (top.kind != Kind::kObject || top.pending == nullptr) return false;
    const Member* m = top.pending;
    top.pending = nullptr;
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
  bool end_array() override {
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
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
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
  // The object frame waiting for a member value; nullptr elsewhere.
  Frame* object() {
    if (stack_.empty() || stack_.back().kind != Kind::kObject) return nullptr;
    Frame& f = stack_.back();
    return f.pending != nullptr ? &f : nullptr;
  }
  bool scalar(const bool* b) {
    if (inFree()) return true;
    Frame* f = object();
    if (f == nullptr || b == nullptr) return false;  // null, or a scalar where no member waits
    const Member* m = f->pending;
    f->pending = nullptr;
    return m->want == Want::kTrue && *b;
  }
  bool integer(bool inRange, bool nonZero) {
    if (inFree()) return true;
    Frame* f = object();
    if (f == nullptr || !inRange) return false;
    const Member* m = f->pending;
    f->pending = nullptr;
    return m->want == Want::kInt || (m->want == Want::kNonZeroInt && nonZero);
  }

  Shape root_;
  std::string* status_;
  bool started_ = false;
  std::vector<Frame> stack_;
};

bool Check(std::string_view text, Shape shape, std::string* status) {
  Checker c(shape, status);
  bool ok = json::sax_parse(text.begin(), text.end(), &c, json::input_format_t::json, true);
  return ok && c.complete();
}

}  // namespace

bool CanonicalQ(std::string_view text) { return Check(text, ShapeOf(kQ), nullptr); }

bool CanonicalAnswer(std::string_view text, std::string* status) {
  return Check(text, ShapeOf(kAnswer), status);
}

}  // namespace model
