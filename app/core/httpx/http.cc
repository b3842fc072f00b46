/*
 * Holds header fields, reads request bodies under a limit, looks up query values and cookies, and
 * formats cookies and plain-text replies. Header lookups go through EqualFold, so letter case is
 * ignored there, while query keys and cookie names are matched exactly. Query and cookie lookups
 * parse the raw text again on each call and keep no state, so they follow later changes to
 * raw_query or the headers. Malformed pairs and cookies are skipped one by one instead of failing
 * the request, whereas a body that is too long or breaks off is an error.
 */
#include "core/httpx/http.h"

#include <algorithm>

namespace httpx {
namespace {

// Works on ASCII alone and ignores the locale; bytes outside A to Z come back unchanged.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Value of one hex digit in either case, or -1 for any other character: '7' gives 7, 'b' gives 11.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strips spaces and tabs only. The result is a view into the caller's text, so it lives no longer
// than that text.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A token character of RFC 7230 (cookie names are tokens).
bool IsTokenChar(unsigned char c) {
  // Drops controls, space, DEL and all non-ASCII bytes. The parameter is unsigned so that bytes
  // from 0x80 up compare as large values, not negative ones.
  if (c <= 0x20 || c >= 0x7f) return false;
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
  return kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

// Bytes allowed in a cookie value (RFC 6265 cookie-octet, plus space and
// comma, which browsers send and servers commonly accept).
bool IsCookieValueByte(unsigned char c) {
  // Shared by ParseCookieValue and FormatCookie, so what one writes the other accepts.
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

// A cookie value as sent: surrounding double quotes are removed; nullopt when
// it holds a byte that no cookie value may carry.
std::optional<std::string> ParseCookieValue(std::string_view v) {
  // The size check keeps a lone quote from counting as both ends; it stays in v and the byte check
  // below then rejects it.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  for (unsigned char c : v) {
    if (!IsCookieValueByte(c)) return std::nullopt;
  }
  return std::string(v);
}

}  // namespace

// Comparing sizes first makes the indexing of b valid for every i below a.size().
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// ---- Headers ----

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return EqualFold(f.first, name); });
}

// Because the old fields go first and the new one is appended, a replaced field moves to the end
// of the list.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

// ---- Body ----

base::Result<std::string> ReadAll(BodyReader& body, size_t limit) {
  int64_t declared = body.ContentLength();
  // Refuses an oversized declared body before reading or reserving anything. The sign test comes
  // first because -1 (length unknown) would turn into a huge number in the cast.
  if (declared >= 0 && static_cast<uint64_t>(declared) > limit) {
    return base::Fail("http: request body too large");
  }
  std::string out;
  if (declared > 0) out.reserve(static_cast<size_t>(declared));
  char buf[16 * 1024];
  // The declared length is only a hint for reserve; the running total is checked as well, which
  // covers chunked bodies.
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    // A failed read discards what was collected so far, so callers get a whole body or an error.
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    // Checked before appending, so out never grows past limit. Exactly limit bytes pass: with
    // limit 11, 9 + 2 is accepted; with limit 10 it fails.
    if (out.size() + *n > limit) return base::Fail("http: request body too large");
    out.append(buf, *n);
  }
}

// ---- Request ----

std::string Request::Param(std::string_view name) const {
  // The map's transparent comparator lets find take the string_view without building a string.
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

// An absent key and a key with an empty value both give ""; HasQuery tells them apart. A pair that
// ParseQuery skipped counts as absent.
std::string Request::Query(std::string_view key) const {
  for (auto& [k, v] : ParseQuery(raw_query)) {
    if (k == key) return v;
  }
  return "";
}

bool Request::HasQuery(std::string_view key) const {
  for (auto& [k, v] : ParseQuery(raw_query)) {
    if (k == key) return true;
  }
  return false;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  // Walks the Cookie fields in order of arrival and splits each at semicolons; the first usable
  // match across all of them wins.
  for (const std::string& line : headers.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = TrimSpace(rest.substr(0, semi));
      // Moves past this part before any continue below, so each pass shortens rest and the loop
      // ends.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view k = TrimSpace(part.substr(0, eq));
      // Names are compared with case, unlike header names. An empty name matches nothing, even a
      // part such as "=x".
      if (k != name || k.empty()) continue;
      if (!std::all_of(k.begin(), k.end(), [](unsigned char c) { return IsTokenChar(c); })) continue;
      // Only the first '=' splits, so "a=b=c" has the value "b=c". A value with a forbidden byte
      // does not end the search; a later cookie of the same name may still be returned.
      if (auto v = ParseCookieValue(TrimSpace(part.substr(eq + 1)))) return v;
    }
  }
  return std::nullopt;
}

// ---- Encoding helpers ----

std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s. For "ab%4" the '%' is at 2 and the size is 4, so 2 + 2 >= 4
      // rejects it.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, which is '/'. Any byte may result, including NUL, so the
      // output is not necessarily text.
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own ++i steps over the '%'.
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A semicolon is not a separator; a pair holding one is rejected whole.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    // Decoding comes after splitting, so an encoded "%26" or "%3D" ends up as data in a key or
    // value and does not separate anything.
    auto key = PercentDecode(part.substr(0, eq), true);
    // A part without '=' gets an empty value. The case needs its own branch because npos + 1 wraps
    // to 0 and would return the whole part as the value.
    auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                              : PercentDecode(part.substr(eq + 1), true);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string FormatCookie(const Cookie& c) {
  std::string value;
  for (unsigned char ch : c.value) {
    // Bytes that may not appear in a cookie value are dropped silently, so the stored value can be
    // shorter than the one given.
    if (IsCookieValueByte(ch)) value.push_back(static_cast<char>(ch));
  }
  // Space and comma are allowed bytes but are sent inside quotes, which ParseCookieValue removes
  // again. The test runs on the filtered value.
  bool quote = value.find_first_of(" ,") != std::string::npos;
  std::string out = c.name + "=" + (quote ? "\"" + value + "\"" : value);
  if (!c.path.empty()) {
    std::string path;
    for (unsigned char ch : c.path) {
      if (ch >= 0x20 && ch < 0x7f && ch != ';') path.push_back(static_cast<char>(ch));
    }
    out += "; Path=" + path;
  }
  // Positive values are written as they are, any negative one becomes Max-Age=0, which makes the
  // browser delete the cookie, and 0 leaves the attribute out.
  if (c.max_age > 0) {
    out += "; Max-Age=" + std::to_string(c.max_age);
  } else if (c.max_age < 0) {
    out += "; Max-Age=0";
  }
  if (c.http_only) out += "; HttpOnly";
  if (!c.same_site.empty()) out += "; SameSite=" + c.same_site;
  return out;
}

// Codes outside the table give an empty view, which callers must expect. The returned views point
// to string literals and stay valid for the whole run.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

void WriteText(ResponseWriter& w, int status, std::string_view text) {
  Headers& h = w.header();
  // A length set earlier for another body would not fit this one, so it is removed; the headers
  // must be settled before the body is written.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  // The body sent is one byte longer than text because of this line end.
  body.push_back('\n');
  w.Write(body);
}

}  // namespace httpx
