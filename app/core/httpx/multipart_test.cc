/*
 * Drives the multipart/form-data reader, and the FormDataBoundary and ParseMediaParams helpers
 * beside it, with fixed tables of input. PieceReader holds a body in memory and hands it over in
 * chosen piece sizes; MultipartReader pulls from it, Walk steps through the parts with NextPart,
 * and ReadPart drains each part. Walk flattens the result into an Outcome, so one table row can be
 * compared under many read patterns and buffer sizes. Further tests cover repeated calls after an
 * error, errors from the underlying reader, and how far the reader gets ahead of its caller.
 */
#include "core/httpx/multipart.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace httpx {
namespace {

// Hands out a fixed body in pieces whose sizes follow a pattern (0 = as much
// as asked), and counts what it handed out.
class PieceReader : public base::Reader {
 public:
  // An empty list lifts the limit on piece size. Listed sizes should be at least 1, because a
  // piece of 0 makes Read return 0, which looks like the end of the body.
  PieceReader(std::string data, std::vector<size_t> pieces = {})
      : data_(std::move(data)), pieces_(std::move(pieces)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // Fails only once the position has reached fail_at_, so the bytes before it are delivered
    // first.
    if (fail_at_ && pos_ >= *fail_at_) return base::Fail("connection reset");
    size_t want = n;
    // The pattern repeats by call count: {3, 7, 1} gives pieces of at most 3, 7, 1, 3, 7 and so
    // on, and n still caps each one.
    if (!pieces_.empty()) want = std::min(n, pieces_[calls_++ % pieces_.size()]);
    // Once the data is used up this is 0, the end-of-input signal.
    size_t k = std::min(want, data_.size() - pos_);
    // Stops a piece exactly at the failure point. With fail_at_ 500 and pieces of 7, 71 reads give
    // 497 bytes, the next gives 3, and the one after fails.
    if (fail_at_) k = std::min(k, *fail_at_ - pos_);
    data_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }
  size_t consumed() const { return pos_; }
  std::optional<size_t> fail_at_;

 private:
  std::string data_;
  std::vector<size_t> pieces_;
  size_t pos_ = 0, calls_ = 0;
};

// Reads one part to its end in reads of `step` bytes.
base::Result<std::string> ReadPart(MultipartPart& p, size_t step) {
  std::string out;
  std::vector<char> buf(step);
  for (;;) {
    auto n = p.Read(buf.data(), buf.size());
    // Bytes gathered before the error are dropped, so a part cut short yields only the error.
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// A copy of what one part showed, compared field by field with the expected row.
struct SeenPart {
  std::string name, filename, type, data;
  // Tells filename="" from no filename at all; the filename string is empty in both cases.
  bool hasFilename = false;
  bool operator==(const SeenPart&) const = default;
};

// Prints the size of the data instead of its bytes, which may be binary or hold line breaks.
std::ostream& operator<<(std::ostream& os, const SeenPart& p) {
  return os << "{" << p.name << "|" << p.filename << "|" << p.type << "|" << p.data.size() << "}";
}

// Parts completed before an error stay in the list, so a row can expect both parts and an error.
struct Outcome {
  std::vector<SeenPart> parts;
  std::string error;  // "" when the closing boundary was reached
};

// Walks every part; with skipData the parts are left unread (NextPart reads
// them away).
Outcome Walk(base::Reader& body, const std::string& boundary, size_t step, bool skipData) {
  Outcome o;
  MultipartReader mr(body, boundary);
  for (;;) {
    auto p = mr.NextPart();
    if (!p) {
      o.error = p.error().Text();
      return o;
    }
    // A null part in a successful result marks the closing boundary; a body that merely stops
    // gives an error instead.
    if (*p == nullptr) return o;
    // The initialisers follow the field order, so the empty data string comes before the flag.
    SeenPart s{(*p)->name(), (*p)->filename(), (*p)->contentType(), "", (*p)->hasFilename()};
    if (!skipData) {
      auto d = ReadPart(**p, step);
      // Returning before the push_back keeps a part with truncated data out of the list, though
      // its headers were read.
      if (!d) {
        o.error = d.error().Text();
        return o;
      }
      s.data = *d;
    }
    o.parts.push_back(std::move(s));
  }
}

// The pattern lengths 0, 1 and 7 are printed as "pieces=" on failure and so identify the pattern.
const std::vector<std::vector<size_t>> kReadPatterns = {
    {},                     // whole reads
    {1},                    // one byte at a time
    {3, 7, 1, 5, 2, 6, 4},  // 1-7 bytes, splitting boundaries everywhere
};

// Each row is walked nine times with its data read (three patterns by three read sizes) and three
// more times with the data skipped.
TEST(MultipartTest, ParsesBodies) {
  const std::string B = "XyZ-boundary";
  struct Case {
    std::string label, body;
    std::vector<SeenPart> want;
    std::string error;
  };
  // The CRLF before a delimiter belongs to the delimiter, not to the data: "note" is followed by
  // two CRLFs, the first is its data and the second is dropped. A line that starts with the
  // boundary but goes on with other text, such as "X trailing" or "-ish", is ordinary data or
  // preamble. Text after the closing boundary is ignored even if it repeats the boundary. The size
  // row fills the header block with kMaxPartHeader bytes of value alone, so the name in front of
  // it takes it over the limit.
  std::vector<Case> cases = {
      {"several parts",
       "--" + B + "\r\n"
           "Content-Disposition: form-data; name=\"sessionId\"\r\n\r\n"
           "01HZX\r\n"
           "--" + B + "\r\n"
           "Content-Disposition: form-data; name=\"file\"; filename=\"a b.png\"\r\n"
           "Content-Type: image/png\r\n\r\n"
           "line1\r\nline2\r\n\r\n--not-the-boundary\r\n--" + B + "X trailing\r\n"
           "--" + B + "\r\n"
           "Content-Disposition: form-data; name=\"note\"\r\n\r\n"
           "\r\n\r\n"
           "--" + B + "--\r\n",
       {{"sessionId", "", "", "01HZX", false},
        {"file", "a b.png", "image/png",
         "line1\r\nline2\r\n\r\n--not-the-boundary\r\n--" + B + "X trailing", true},
        {"note", "", "", "\r\n", false}},
       ""},
      {"preamble and epilogue",
       "This is the preamble.\r\n--" + B + "-ish is not a boundary\r\n"
           "--" + B + "\r\n"
           "Content-Disposition: form-data; name=\"a\"\r\n\r\n"
           "1\r\n"
           "--" + B + "--\r\nepilogue --" + B + "\r\nwith more\r\n",
       {{"a", "", "", "1", false}},
       ""},
      {"empty data, empty file name, space and bare LF after boundaries",
       "--" + B + " \t\r\n"
           "Content-Disposition: form-data; name=\"file\"; filename=\"\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n"
           "\r\n--" + B + "\n"
           "Content-Disposition: form-data; name=x\r\n"
           "X-Folded: one\r\n two\r\n\r\n"
           "v\r\n--" + B + "--",
       {{"file", "", "application/octet-stream", "", true}, {"x", "", "", "v", false}},
       ""},
      {"no parts", "--" + B + "--\r\n", {}, ""},
      {"empty body", "", {}, "multipart: NextPart: EOF"},
      {"no boundary in body", "just some text without any delimiter\r\n", {},
       "multipart: NextPart: EOF"},
      {"ends after a boundary line",
       "--" + B + "\r\n"
           "Content-Disposition: form-data; name=\"a\"\r\n\r\n"
           "1\r\n--" + B + "\r\n",
       {{"a", "", "", "1", false}},
       "multipart: NextPart: EOF"},
      {"ends right after a delimiter",
       "--" + B + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" + B,
       {{"a", "", "", "1", false}},
       "multipart: NextPart: EOF"},
      {"ends inside headers", "--" + B + "\r\nContent-Disposition: form-da", {},
       "multipart: NextPart: EOF"},
      {"ends inside data",
       "--" + B + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n"
           "partial data\r\n--" + B.substr(0, 4),
       {},
       "multipart: unexpected EOF"},
      {"malformed header line", "--" + B + "\r\nNoColonHere\r\n\r\nx\r\n--" + B + "--", {},
       "multipart: malformed MIME header line: NoColonHere"},
      {"header block too large",
       "--" + B + "\r\nX-Big: " + std::string(MultipartReader::kMaxPartHeader, 'a') +
           "\r\n\r\nx\r\n--" + B + "--",
       {},
       "multipart: message too large"},
  };
  for (const Case& c : cases) {
    for (const auto& pattern : kReadPatterns) {
      // Sizes 1 and 5 make a part come out over several Read calls, while 4096 has room for the
      // data of any part in the table.
      for (size_t step : {size_t{1}, size_t{5}, size_t{4096}}) {
        // Built anew for every run, since a PieceReader cannot be rewound.
        PieceReader body(c.body, pattern);
        Outcome o = Walk(body, B, step, false);
        EXPECT_EQ(o.parts, c.want) << c.label << " pieces=" << pattern.size() << " step=" << step;
        EXPECT_EQ(o.error, c.error) << c.label << " pieces=" << pattern.size() << " step=" << step;
      }
      // Leaving the data unread gives the same parts and the same verdict,
      // except that a truncated part is only noticed while moving past it.
      PieceReader body(c.body, pattern);
      Outcome o = Walk(body, B, 1, true);
      std::vector<SeenPart> want = c.want;
      for (SeenPart& p : want) p.data.clear();
      // The truncated row lists no parts because reading its data fails. Here its complete headers
      // are enough for NextPart to return it, so one part is counted.
      EXPECT_EQ(o.parts.size(), c.error == "multipart: unexpected EOF" ? 1u : want.size())
          << c.label;
      // The missing end is then met by the following NextPart call, which words the error
      // differently from a part's Read.
      std::string werr =
          c.error == "multipart: unexpected EOF" ? "multipart: NextPart: EOF" : c.error;
      EXPECT_EQ(o.error, werr) << c.label << " (skipping data)";
    }
  }
}

// The first call uses up the whole body looking for a boundary. The second must repeat the error
// and not return null, which would pass for a proper end.
TEST(MultipartTest, ErrorsAreSticky) {
  PieceReader body("garbage");
  MultipartReader mr(body, "b");
  auto p1 = mr.NextPart();
  ASSERT_FALSE(p1.has_value());
  auto p2 = mr.NextPart();
  ASSERT_FALSE(p2.has_value());
  EXPECT_EQ(p2.error().Text(), "multipart: NextPart: EOF");
}

TEST(MultipartTest, ReaderErrorsPassThrough) {
  std::string body = "--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n" +
                     std::string(1000, 'z') + "\r\n--b--\r\n";
  PieceReader r(body, {7});
  // The headers take 52 bytes and the data runs up to byte 1052, so 500 lies inside the part:
  // NextPart succeeds and the failure appears while the data is read.
  r.fail_at_ = 500;
  MultipartReader mr(r, "b");
  auto p = mr.NextPart();
  ASSERT_TRUE(p.has_value() && *p != nullptr);
  auto d = ReadPart(**p, 64);
  ASSERT_FALSE(d.has_value());
  // The reader's own text comes through without the "multipart: " prefix.
  EXPECT_EQ(d.error().Text(), "connection reset");
}

// A large part with many near-boundaries comes out byte for byte, and the
// reader never runs far ahead of what the caller has taken.
TEST(MultipartTest, StreamsLargePartsWithBoundedLookahead) {
  // Begins with dashes itself, so a delimiter line starts with six of them and stray dashes in the
  // data look like its beginning.
  const std::string B = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
  // A fixed seed gives the same data on every run.
  std::mt19937 rng(42);
  std::string data;
  const char alphabet[] = "\r\n-aW";
  while (data.size() < (3 << 20)) {
    // About once in 1000 rounds, adds a delimiter cut short: the prefix has 0 to B.size() - 1
    // characters, so it is never the whole boundary.
    if (rng() % 1000 == 0) data += "\r\n--" + B.substr(0, rng() % B.size());
    // Index 0 to 4 picks one of the five listed characters and leaves out the string's terminating
    // zero.
    data += alphabet[rng() % 5];
    data += static_cast<char>(rng());
  }
  std::string head = "--" + B +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n";
  std::string body = head + data + "\r\n--" + B + "--\r\n";
  for (const auto& pattern : std::vector<std::vector<size_t>>{{}, {3, 7, 1, 5, 2, 6, 4}}) {
    PieceReader r(body, pattern);
    MultipartReader mr(r, B);
    auto p = mr.NextPart();
    ASSERT_TRUE(p.has_value() && *p != nullptr);
    std::string got;
    char buf[8192];
    size_t maxAhead = 0;
    for (;;) {
      auto n = (*p)->Read(buf, sizeof buf);
      ASSERT_TRUE(n.has_value()) << n.error().Text();
      if (*n == 0) break;
      got.append(buf, *n);
      // Counts bytes taken from the body but not yet handed to the caller. If 70000 bytes after
      // the headers were consumed and 8192 returned, the reader is 61808 ahead. The subtraction
      // cannot wrap, as returned data was consumed first.
      maxAhead = std::max(maxAhead, r.consumed() - head.size() - got.size());
    }
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not megabytes of data.
    EXPECT_TRUE(got == data) << "part data differs (" << got.size() << " vs " << data.size() << ")";
    // The part is at least 3 MiB, so a reader that buffers it whole exceeds this 200 KiB bound.
    EXPECT_LE(maxAhead, size_t{200 * 1024});
    auto end = mr.NextPart();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, nullptr);
  }
}

TEST(MultipartTest, Boundary) {
  struct Case {
    std::string contentType, boundary, error;
  };
  // A boundary of 71 characters is one over the limit of 70 in RFC 2046. An unclosed quote spoils
  // the whole header value, so it is reported as not being multipart/form-data, while an empty
  // quoted boundary counts as present but invalid.
  const Case cases[] = {
      {"multipart/form-data; boundary=abc123", "abc123", ""},
      {"Multipart/Form-Data; BOUNDARY=\"with space\"", "with space", ""},
      {"multipart/form-data;boundary=----WebKitFormBoundaryQ;charset=utf-8",
       "----WebKitFormBoundaryQ", ""},
      {"multipart/form-data", "", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=\"\"", "", "multipart: invalid boundary"},
      {"multipart/form-data; boundary=" + std::string(71, 'a'), "", "multipart: invalid boundary"},
      {"multipart/form-data; boundary=\"ends with space \"", "", "multipart: invalid boundary"},
      {"multipart/mixed; boundary=abc", "", "request Content-Type isn't multipart/form-data"},
      {"application/json", "", "request Content-Type isn't multipart/form-data"},
      {"", "", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data; boundary=\"open", "",
       "request Content-Type isn't multipart/form-data"},
  };
  for (const Case& c : cases) {
    auto b = FormDataBoundary(c.contentType);
    if (c.error.empty()) {
      ASSERT_TRUE(b.has_value()) << c.contentType << ": " << b.error().Text();
      EXPECT_EQ(*b, c.boundary);
    } else {
      ASSERT_FALSE(b.has_value()) << c.contentType;
      EXPECT_EQ(b.error().Text(), c.error) << c.contentType;
    }
  }
}

TEST(MultipartTest, DispositionParams) {
  struct Case {
    std::string value, type, name, filename;
    bool ok;
  };
  // A backslash escapes a quote, but the backslashes of a Windows path stay. filename* in UTF-8
  // wins over a plain filename whichever comes first, and one in another charset is passed over.
  // Of two equal names the first counts.
  const Case cases[] = {
      {"form-data; name=\"file\"; filename=\"a \\\"q\\\".txt\"", "form-data", "file", "a \"q\".txt",
       true},
      {"form-data; name=file; filename*=UTF-8''%E4%BD%A0%20x.txt; filename=\"fallback.txt\"",
       "form-data", "file", "\xE4\xBD\xA0 x.txt", true},
      {"form-data; name=\"f\"; filename=\"C:\\dir\\f.txt\"", "form-data", "f", "C:\\dir\\f.txt",
       true},
      {"Form-Data ; NAME = \"f\" ;", "form-data", "f", "", true},
      {"form-data; name=\"a\"; name=\"b\"", "form-data", "a", "", true},
      {"form-data; filename*=ISO-8859-1''%E9.txt; filename=\"e.txt\"", "form-data", "", "e.txt",
       true},
      {"form-data; name=\"unterminated", "", "", "", false},
      {"form-data; =x", "", "", "", false},
      {"form-data; name", "", "", "", false},
      {"", "", "", "", false},
  };
  for (const Case& c : cases) {
    auto mp = ParseMediaParams(c.value);
    // Must be an ASSERT, because the lines below dereference mp.
    ASSERT_EQ(mp.has_value(), c.ok) << c.value;
    if (!c.ok) continue;
    EXPECT_EQ(mp->type, c.type) << c.value;
    // An absent parameter is expected to read as an empty string, so these checks do not tell
    // absent from empty.
    EXPECT_EQ(mp->params["name"], c.name) << c.value;
    EXPECT_EQ(mp->params["filename"], c.filename) << c.value;
  }
}

}  // namespace
}  // namespace httpx
