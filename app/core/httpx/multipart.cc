/*
 * Splits a multipart body into parts while holding only a window of it in buf_. NextPart skips to
 * the next delimiter and parses the header block into the single reused part_, whose Read then
 * takes data through readData. scan decides how far the window is certainly data, and fill appends
 * more of the body when that cannot be decided. pos_, dataEnd_ and atBoundary_ carry the position
 * between these calls, so skipping and reading can be mixed freely. The parameter parser at the
 * top serves both the request's Content-Type and each part's Content-Disposition.
 */
#include "core/httpx/multipart.h"

#include <algorithm>
#include <cctype>

namespace httpx {
namespace {

// Bytes asked of the body per read.
constexpr size_t kChunk = 64 * 1024;
// White space allowed between a boundary and its line end.
constexpr size_t kMaxBoundarySpace = 256;

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// Unlike IsSpace this also strips line ends. The result is a view into the caller's text.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (IsSpace(s.front()) || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (IsSpace(s.back()) || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Besides ending a token, these characters are the ones a backslash can escape in a quoted value.
bool IsTSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

// The unsigned comparison rejects control characters, space and every byte from 0x7f up.
bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}

// Decodes %XX escapes; nullopt on a broken escape.
std::optional<std::string> PctDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside s: "%41" passes with i + 2 = 2 and size 3, while "%4" fails.
    if (i + 2 >= s.size()) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// An RFC 2231 extended value: charset'language'percent-encoded. Only UTF-8
// and US-ASCII are understood.
std::optional<std::string> DecodeExtended(std::string_view v) {
  // The language between the two quotes is ignored: utf-8'en'a%20b gives "a b".
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = Lower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return PctDecode(v.substr(q2 + 1));
}

base::Error ParamError() { return base::Error("mime: invalid media parameter"); }

}  // namespace

// Works from left to right, cutting what it has read off the front of rest. Each round expects
// ";", a name, "=" and a value, so for form-data; name="f" the type is "form-data" and one round
// stores name as "f".
base::Result<MediaParams> ParseMediaParams(std::string_view value) {
  MediaParams out;
  size_t semi = value.find(';');
  // Without a semicolon semi is npos, and substr then takes the whole value.
  out.type = Lower(TrimSpace(value.substr(0, semi)));
  if (out.type.empty()) return base::Fail("mime: no media type");
  std::map<std::string, std::string> extended;
  std::string_view rest = semi == std::string_view::npos ? "" : value.substr(semi);
  for (;;) {
    rest = TrimSpace(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return base::Fail(ParamError());
    rest = TrimSpace(rest.substr(1));
    if (rest.empty()) break;  // a trailing ";" is tolerated
    size_t n = 0;
    while (n < rest.size() && IsTokenChar(rest[n])) ++n;
    if (n == 0) return base::Fail(ParamError());
    std::string key = Lower(rest.substr(0, n));
    rest = TrimSpace(rest.substr(n));
    if (rest.empty() || rest.front() != '=') return base::Fail(ParamError());
    rest = TrimSpace(rest.substr(1));
    std::string val;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash escapes only a special character, so that paths such as
        // "C:\dir\f.txt" survive as sent.
        if (c == '\\' && i + 1 < rest.size() && IsTSpecial(rest[i + 1])) c = rest[++i];
        val += c;
      }
      if (!closed) return base::Fail(ParamError());
      // i is at the closing quote, so the next round starts just after it.
      rest = rest.substr(i + 1);
    } else {
      size_t m = 0;
      while (m < rest.size() && IsTokenChar(rest[m])) ++m;
      if (m == 0) return base::Fail(ParamError());
      // An unquoted value ends at the first character that is not a token character. In a=b/c the
      // value is "b", and the next round fails on "/" because it expects ";".
      val = std::string(rest.substr(0, m));
      rest = rest.substr(m);
    }
    // An extended value that cannot be decoded is dropped without an error, which leaves a plain
    // parameter of the same name in force.
    if (key.size() > 1 && key.back() == '*') {
      if (auto dec = DecodeExtended(val)) extended.emplace(key.substr(0, key.size() - 1), *dec);
      continue;
    }
    out.params.emplace(std::move(key), std::move(val));  // the first of duplicates wins
  }
  // Merged only after the loop, so the extended value wins whichever of the two came first.
  for (auto& [k, v] : extended) out.params[k] = std::move(v);
  return out;
}

base::Result<std::string> FormDataBoundary(std::string_view contentType) {
  auto mp = ParseMediaParams(contentType);
  if (!mp || mp->type != "multipart/form-data") {
    return base::Fail("request Content-Type isn't multipart/form-data");
  }
  auto it = mp->params.find("boundary");
  if (it == mp->params.end()) return base::Fail("no multipart boundary param in Content-Type");
  const std::string& b = it->second;
  // RFC 2046 allows a boundary 1 to 70 characters and no space at its end.
  if (b.empty() || b.size() > 70 || b.back() == ' ' ||
      std::any_of(b.begin(), b.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u >= 0x7f;
      })) {
    return base::Fail("multipart: invalid boundary");
  }
  return b;
}

base::Result<size_t> MultipartPart::Read(char* buf, size_t n) { return r_->readData(buf, n); }

MultipartReader::MultipartReader(base::Reader& body, std::string boundary)
    : body_(body), delim_("\r\n--" + boundary), buf_("\r\n"), part_(this) {
  // The leading line end lets a body that starts with its first boundary
  // match the same delimiter as every later one.
}

// Drops the consumed bytes and shifts the offsets to match. Any index into buf_ taken before this
// call is stale afterwards.
void MultipartReader::compact() {
  if (pos_ == 0) return;
  buf_.erase(0, pos_);
  dataEnd_ = dataEnd_ >= pos_ ? dataEnd_ - pos_ : 0;
  pos_ = 0;
}

// Once a read has returned 0, eof_ stays set and the body is not asked again. Since the buffer is
// compacted first, callers must recompute their own indexes after this call.
base::Result<bool> MultipartReader::fill() {
  if (eof_) return false;
  compact();
  size_t old = buf_.size();
  // Read straight into the new end of the buffer, which is not cleared
  // first (only what the read filled is kept).
  base::Result<size_t> n = size_t{0};
  buf_.resize_and_overwrite(old + kChunk, [&](char* p, size_t) {
    // On an error the buffer keeps its old size, and a count above kChunk is cut to the room there
    // is.
    n = body_.Read(p + old, kChunk);
    return old + (n ? std::min(*n, kChunk) : 0);
  });
  if (!n) return base::Fail(n.error());
  if (*n == 0) {
    eof_ = true;
    return false;
  }
  return true;
}

// Tells a real boundary from data that merely begins like one. With boundary "abc", "\r\n--abc"
// followed by "d" is data; followed by "--", or by blanks and a line end, it is a boundary.
// kNeedMore means the window ends before this is settled.
MultipartReader::Match MultipartReader::matchAfter(size_t i) const {
  if (i >= buf_.size()) return Match::kNeedMore;
  if (buf_[i] == '-') {
    if (i + 1 >= buf_.size()) return Match::kNeedMore;
    return buf_[i + 1] == '-' ? Match::kBoundary : Match::kNotBoundary;
  }
  size_t spaces = 0;
  while (i < buf_.size() && IsSpace(buf_[i])) {
    // The limit bounds how much must be buffered before the question is settled.
    if (++spaces > kMaxBoundarySpace) return Match::kNotBoundary;
    ++i;
  }
  if (i >= buf_.size()) return Match::kNeedMore;
  if (buf_[i] == '\n') return Match::kBoundary;
  if (buf_[i] != '\r') return Match::kNotBoundary;
  if (i + 1 >= buf_.size()) return Match::kNeedMore;
  return buf_[i + 1] == '\n' ? Match::kBoundary : Match::kNotBoundary;
}

// On success either some data is available (dataEnd_ > pos_) or a boundary starts at pos_. It
// returns as soon as one of these holds, so a single call need not reach the end of the part.
base::Result<void> MultipartReader::scan() {
  // Precondition: pos_ == dataEnd_ and no boundary is pending.
  compact();
  size_t from = pos_;
  for (;;) {
    size_t i = std::string_view(buf_).find(delim_, from);
    if (i != std::string_view::npos) {
      Match m = matchAfter(i + delim_.size());
      if (m == Match::kNotBoundary) {
        // The false match itself is data, but a real delimiter may start right after its first
        // byte.
        from = i + 1;
        continue;
      }
      if (m == Match::kBoundary || eof_) {
        // At the end of the body an unfinished delimiter line still ends the
        // data; what follows it is then missing and reported by NextPart.
        dataEnd_ = i;
        atBoundary_ = true;
        return {};
      }
      // Data before the undecided delimiter is released first. More is read only when that
      // delimiter is at pos_, with nothing left to hand out.
      dataEnd_ = i;
      if (dataEnd_ > pos_) return {};
      auto more = fill();
      if (!more) return base::Fail(more.error());
      from = pos_;
      continue;
    }
    // No delimiter yet: everything except a tail that could start one is data.
    size_t keep = delim_.size() - 1;
    // With boundary "b" the delimiter has 5 bytes, so the last 4 are held back: of 10 buffered
    // bytes 6 are data. At the end of the body nothing can complete a delimiter, so all of it is
    // data.
    size_t safe = buf_.size() > keep ? buf_.size() - keep : 0;
    if (eof_) safe = buf_.size();
    dataEnd_ = std::max({pos_, from, safe});
    if (dataEnd_ > pos_) return {};
    if (eof_) return base::Fail("multipart: unexpected EOF");
    size_t rescanFrom = from - pos_;
    auto more = fill();
    if (!more) return base::Fail(more.error());
    from = pos_ + rescanFrom;
  }
}

// Returns at most the data already known, which may be fewer than n bytes; 0 for a nonzero n means
// the part has ended.
base::Result<size_t> MultipartReader::readData(char* out, size_t n) {
  if (!inPart_ || n == 0) return 0;
  if (pos_ == dataEnd_) {
    if (atBoundary_) return 0;
    if (auto s = scan(); !s) return base::Fail(s.error());
    if (pos_ == dataEnd_) return 0;  // at a boundary
  }
  size_t k = std::min(n, dataEnd_ - pos_);
  std::copy_n(buf_.data() + pos_, k, out);
  pos_ += k;
  return k;
}

// Returns a line without its "\r\n" or "\n". Its full length, line end included, is charged to
// budget, which the boundary line and all header lines of a part share. The check before fill
// keeps an endless line from growing the buffer without bound.
base::Result<std::string> MultipartReader::readLine(size_t* budget) {
  for (;;) {
    size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      size_t len = nl + 1 - pos_;
      if (len > *budget) return base::Fail("multipart: message too large");
      *budget -= len;
      std::string line = buf_.substr(pos_, nl - pos_);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pos_ = nl + 1;
      return line;
    }
    if (buf_.size() - pos_ > *budget) return base::Fail("multipart: message too large");
    auto more = fill();
    if (!more) return base::Fail(more.error());
    if (!*more) return base::Fail("multipart: NextPart: EOF");
  }
}

base::Result<bool> MultipartReader::readPartHeader() {
  // pos_ is just after "\r\n--boundary".
  while (buf_.size() - pos_ < 2 && !eof_) {
    auto more = fill();
    if (!more) return base::Fail(more.error());
  }
  // Two bytes are needed to tell the closing "--" from an ordinary boundary line.
  if (buf_.compare(pos_, 2, "--") == 0) {
    done_ = true;
    return false;
  }
  size_t budget = kMaxPartHeader;
  // The rest of the boundary line (white space only, as scan() checked).
  if (auto first = readLine(&budget); !first) return base::Fail(first.error());
  part_.headers_ = Headers();
  std::string lastName;
  for (;;) {
    auto line = readLine(&budget);
    if (!line) return base::Fail(line.error());
    if (line->empty()) break;
    // A blank-led line with no field before it is not a continuation; it falls through and fails
    // the name check.
    if (IsSpace(line->front()) && !lastName.empty()) {
      // An obsolete folded continuation of the previous field.
      std::vector<std::string> vals = part_.headers_.Values(lastName);
      std::string v = vals.empty() ? "" : vals.back();
      v += " " + std::string(TrimSpace(*line));
      part_.headers_.Set(lastName, v);
      continue;
    }
    size_t colon = line->find(':');
    std::string_view name = colon == std::string::npos
                                ? std::string_view()
                                : std::string_view(*line).substr(0, colon);
    // A space is not a token character, so "Name : x" is refused as well.
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) {
      return base::Fail("multipart: malformed MIME header line: " + *line);
    }
    lastName = std::string(name);
    part_.headers_.Add(lastName, TrimSpace(std::string_view(*line).substr(colon + 1)));
  }
  // part_ is reused for every part, so values of the previous one must be cleared.
  part_.name_.clear();
  part_.filename_.clear();
  part_.hasFilename_ = false;
  // A part whose disposition cannot be read has no name; form readers skip it.
  if (auto cd = ParseMediaParams(part_.headers_.Get("Content-Disposition"));
      cd && cd->type == "form-data") {
    if (auto it = cd->params.find("name"); it != cd->params.end()) part_.name_ = it->second;
    if (auto it = cd->params.find("filename"); it != cd->params.end()) {
      part_.filename_ = it->second;
      part_.hasFilename_ = true;
    }
  }
  return true;
}

base::Result<MultipartPart*> MultipartReader::NextPart() {
  // After a failure the offsets may be anywhere in the body, so the same error is repeated instead
  // of resuming.
  if (err_) return base::Fail(*err_);
  if (done_) return nullptr;
  auto p = nextPart();
  if (!p) err_ = p.error();  // a broken body is not read any further
  return p;
}

base::Result<MultipartPart*> MultipartReader::nextPart() {
  // inPart_ starts out true, so the first call skips the preamble the same way later calls skip
  // unread data.
  if (inPart_) {
    // Read away the rest of the current part (or the preamble).
    while (!(pos_ == dataEnd_ && atBoundary_)) {
      if (pos_ < dataEnd_) {
        // Known data is passed over without copying. This also makes pos_ equal dataEnd_, as scan
        // requires.
        pos_ = dataEnd_;
        continue;
      }
      if (auto s = scan(); !s) {
        // Matches the text that scan returns, so the two strings must be changed together.
        if (s.error().message() == "multipart: unexpected EOF") {
          return base::Fail("multipart: NextPart: EOF");
        }
        return base::Fail(s.error());
      }
    }
    inPart_ = false;
  }
  // pos_ is at the start of the delimiter here. dataEnd_ moves along with it so that it does not
  // point back into consumed bytes.
  pos_ += delim_.size();
  atBoundary_ = false;
  dataEnd_ = pos_;
  auto more = readPartHeader();
  if (!more) return base::Fail(more.error());
  if (!*more) return nullptr;
  inPart_ = true;
  // The header parsing moved pos_, so the data range is reset to empty and the first Read begins
  // with a scan.
  dataEnd_ = pos_;
  return &part_;
}

}  // namespace httpx
