/*
 * Moves attachment bytes between the client and the address that the service names in a transfer
 * instruction. An upload reads the source twice: once to digest it and ask for the instruction,
 * and again to send it, after which the service is told to finish. A download asks for its
 * instruction, sends the request and hands the open response to a Download, which keeps the time
 * limit running while the caller reads. The helpers check instructions, header values and names
 * before they are used. The source must yield the same number of bytes on both readings, or the
 * upload fails.
 */
#include "core/chatsvr/sync/sessionsvr/transfer.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "core/chatsvr/sync/sessionsvr/sync.h"
#include "core/httpx/http.h"
#include "core/model/json_writer.h"

namespace sessionsvr {

using json = nlohmann::json;

namespace {

// DigestReader works through a buffer of this size, so its memory use doesn't grow with the
// attachment.
constexpr size_t kChunk = 256 * 1024;

std::string Hex(const unsigned char* p, unsigned n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

bool HasBreak(std::string_view s) {
  // The length 3 is given because a plain literal would end at the zero byte, and that byte would
  // then not be searched for.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    // std::isalnum is undefined for negative values, which a plain char can have for bytes from
    // 0x80 up.
    auto c = static_cast<unsigned char>(ch);
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
  });
}

// The bytes of one upload: an optional text before and after, and exactly
// `size` bytes of the attachment between them. The attachment yielding more
// or fewer bytes fails the read (the request is then abandoned).
class UploadBody final : public httpx::BodyReader {
 public:
  UploadBody(std::string head, std::unique_ptr<base::Reader> file, int64_t size, std::string tail)
      : head_(std::move(head)), tail_(std::move(tail)), file_(std::move(file)), size_(size) {}

  // Must equal what Read delivers in total, since the receiver counts on it. For a plain upload
  // head_ and tail_ are empty and this is just the size.
  int64_t ContentLength() const override {
    return static_cast<int64_t>(head_.size() + tail_.size()) + size_;
  }

  // Serves one part per call, so it may return fewer bytes than asked for even in mid-body. For n
  // above 0, a result of 0 means the tail is used up; an early end of the file is an error
  // instead.
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    if (headAt_ < head_.size()) return Copy(head_, headAt_, buf, n);
    if (done_ < size_) {
      // Asking for no more than what is left keeps surplus bytes out of the request: with size 5,
      // 3 done and n 8, it reads 2.
      size_t want = static_cast<size_t>(std::min<int64_t>(n, size_ - done_));
      auto k = file_->Read(buf, want);
      if (!k) return k;
      if (*k == 0) return base::Fail(SizeChanged());
      done_ += static_cast<int64_t>(*k);
      if (done_ == size_) {
        // One byte more means the file grew since it was digested.
        char extra;
        // The probe runs before the last bytes are handed on, so a grown file fails while the body
        // is still incomplete at the receiver.
        auto more = file_->Read(&extra, 1);
        if (!more) return base::Fail(more.error());
        if (*more != 0) return base::Fail(SizeChanged());
      }
      return *k;
    }
    return Copy(tail_, tailAt_, buf, n);
  }

 private:
  static size_t Copy(const std::string& s, size_t& at, char* buf, size_t n) {
    size_t k = std::min(n, s.size() - at);
    std::copy_n(s.data() + at, k, buf);
    at += k;
    return k;
  }
  std::string head_, tail_;
  size_t headAt_ = 0, tailAt_ = 0;
  std::unique_ptr<base::Reader> file_;
  int64_t size_, done_ = 0;
};

std::string RandomBoundary() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // The boundary only has to be absent from the bytes; a fresh id is as good.
    return "tessiv-" + std::to_string(reinterpret_cast<uintptr_t>(&raw));
  }
  return "tessiv-" + Hex(raw, sizeof raw);
}

std::string FormField(const std::string& boundary, const char* name, const std::string& value) {
  // A field ends with a line break but doesn't start with one, so fields can simply be joined and
  // the next boundary always begins on its own line.
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
         value + "\r\n";
}

}  // namespace

std::chrono::milliseconds TransferLimits::For(int64_t bytes) const {
  // A negative size means unknown and gets the longest allowance. With a rate of 1000 bytes per
  // second, 5000 bytes add 5000 ms to base. The lower bound of 1 on the rate avoids a division by
  // zero.
  if (bytes < 0 || bytes > kMaxTransferSize) bytes = kMaxTransferSize;
  const int64_t rate = std::max<int64_t>(1, minBytesPerSecond);
  return base + std::chrono::milliseconds(bytes * 1000 / rate);
}

base::Error SizeChanged() { return base::Error("attachment size changed while uploading"); }

base::Result<Digests> DigestReader(base::Reader& r, int64_t limit) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md5(EVP_MD_CTX_new(), EVP_MD_CTX_free),
      sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md5 || !sha || EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
    return base::Fail(base::Error("digest set-up failed"));
  }
  Digests d;
  std::vector<char> buf(kChunk);
  while (d.size <= limit) {
    // Reads at most one byte past the limit, enough to show that the source is too long without
    // reading it all. With limit 5 and a source of 7 bytes, size ends at 6 and the caller sees the
    // mismatch.
    size_t want = static_cast<size_t>(std::min<int64_t>(buf.size(), limit + 1 - d.size));
    auto n = r.Read(buf.data(), want);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    EVP_DigestUpdate(md5.get(), buf.data(), *n);
    EVP_DigestUpdate(sha.get(), buf.data(), *n);
    d.size += static_cast<int64_t>(*n);
  }
  // The buffer fits the longest digest and is used for both. Each final call sets len anew: 16 for
  // MD5, then 32 for SHA-256.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md5.get(), out, &len);
  d.md5 = Hex(out, len);
  EVP_DigestFinal_ex(sha.get(), out, &len);
  d.sha256 = Hex(out, len);
  return d;
}

// Refuses an instruction whose parts could break out of their place in the request, and returns
// the rest with the framing headers removed.
base::Result<RedirectInfo> CheckInstruction(RedirectInfo info) {
  auto bad = [](const std::string& what) {
    return base::Fail(base::Error("transfer instruction refused: " + what));
  };
  if (HasBreak(info.url)) return bad("line break in the URL");
  if (!info.method.empty() && !IsToken(info.method)) return bad("invalid method");
  std::vector<std::pair<std::string, std::string>> kept;
  for (auto& [k, v] : info.headers) {
    if (!IsToken(k)) return bad("invalid header name");
    if (HasBreak(v)) return bad("line break in header " + k);
    bool framing = false;
    // These describe the connection and the body actually sent, so the HTTP client has to set them
    // itself; a copy from the instruction could contradict them. They are dropped and not refused,
    // whatever their letter case.
    for (const char* drop : {"Host", "Content-Length", "Transfer-Encoding", "Connection"}) {
      framing = framing || httpx::EqualFold(k, drop);
    }
    if (!framing) kept.emplace_back(std::move(k), std::move(v));
  }
  info.headers = std::move(kept);
  if (info.body.is_object()) {
    for (const auto& [k, v] : info.body.items()) {
      // The type is tested first because get_ref throws when the value isn't a string.
      if (HasBreak(k) || (v.is_string() && HasBreak(v.get_ref<const std::string&>()))) {
        return bad("line break in the body");
      }
    }
  }
  return info;
}

// Keeps a file name inside its quoted parameter: a"b.txt becomes a%22b.txt. Other characters, the
// percent sign included, pass unchanged.
std::string MultipartQuote(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

bool UsableName(std::string_view s) {
  if (s.empty() || !model::ValidUTF8(s)) return false;
  return std::none_of(s.begin(), s.end(), [](char ch) {
    // Without the unsigned cast, the bytes of multi-byte characters could be negative and would
    // count as control characters.
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

std::optional<std::string> DecodeHeaderName(std::string_view value) {
  // A plus sign is read as a space, so "a+b%20c" gives "a b c". An absent header ends as nullopt
  // too, because an empty name isn't usable, and the caller then takes its fallback.
  auto d = httpx::PercentDecode(value, /*plus_as_space=*/true);
  if (!d || !UsableName(*d)) return std::nullopt;
  return d;
}

// ---- Download ----

Download::Download(httpx::ClientResponse resp, base::ContextWithCancel limit, std::string name,
                   std::string mime)
    : resp_(std::move(resp)), limit_(std::move(limit)), name_(std::move(name)), mime_(std::move(mime)) {
  const std::string cl = resp_.headers.Get("Content-Length");
  // At most 18 digits always fit in int64_t, so stoll can't throw on a huge value. For anything
  // else length_ keeps its initial value.
  if (!cl.empty() && std::all_of(cl.begin(), cl.end(), ::isdigit) && cl.size() < 19) {
    length_ = std::stoll(cl);
  }
}

Download::~Download() { Close(); }

// Reads run under the limit set when the download began, so pauses between the caller's reads
// count against it as well.
base::Result<size_t> Download::Read(char* buf, size_t n) { return resp_.Read(limit_.ctx, buf, n); }

// The destructor calls this again after an explicit Close, so both steps must bear being repeated.
void Download::Close() {
  resp_.Close();
  limit_.cancel();
}

// ---- Sync's transfer methods ----

base::Result<void> Sync::PutAttachment(const base::Context& ctx, const std::string& sessionID,
                                       const OpenBytes& open, int64_t size,
                                       const model::Attachment& a) {
  if (size < 0 || size > kMaxTransferSize) return base::Fail(SizeChanged());
  Digests d;
  {
    // The block ends the first reader's life before any request is made; the upload opens its own.
    auto r = open();
    if (!r) return base::Fail(r.error());
    auto dg = DigestReader(**r, size);
    if (!dg) return base::Fail(dg.error());
    d = std::move(*dg);
  }
  // Catches a source that is shorter or longer than announced before the service hears of the
  // attachment.
  if (d.size != size) return base::Fail(SizeChanged());

  json req = {{"id", a.ID},     {"sessionId", sessionID}, {"name", a.Name}, {"mime", a.MIME},
              {"size", size},   {"md5", d.md5},           {"sha256", d.sha256}};
  auto info = prepare(ctx, "attachments.getUploadUrl", req);
  if (!info) return base::Fail(info.error());
  // The service has the content already, so neither the bytes nor a finishing call is needed.
  if (info->alreadyExists) return {};

  std::string head, tail, contentType;
  if (info->multipart) {
    const std::string b = RandomBoundary();
    head = FormField(b, "id", a.ID) + FormField(b, "sessionId", sessionID) +
           FormField(b, "name", a.Name) + FormField(b, "mime", a.MIME) + "--" + b +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
           MultipartQuote(a.Name) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    // The leading line break belongs to the boundary and not to the file, whose bytes are sent
    // exactly as they are.
    tail = "\r\n--" + b + "--\r\n";
    contentType = "multipart/form-data; boundary=" + b;
  }
  // Every call opens the attachment anew and copies head and tail instead of moving them, so a
  // body can be started again from its first byte. It refers to locals and must not be called
  // after this method returns.
  auto source = [&]() -> base::Result<std::unique_ptr<httpx::BodyReader>> {
    auto r = open();
    if (!r) return base::Fail(r.error());
    return std::unique_ptr<httpx::BodyReader>(
        std::make_unique<UploadBody>(head, std::move(*r), size, tail));
  };
  // Covers sending the bytes and reading an error answer. finishUpload gets ctx instead, so a slow
  // upload doesn't use up its time.
  auto limit = base::WithTimeout(ctx, opt_.transfer.For(size));
  auto resp = directRequest(limit.ctx, *info, "", contentType, source);
  if (!resp) {
    limit.cancel();
    return base::Fail(resp.error());
  }
  const int status = resp->status;
  if (status < 200 || status > 299) {
    // The body must be read before the response is closed. If that fails, an empty text still lets
    // the status be reported.
    auto body = resp->ReadAll(limit.ctx, kUploadErrorLimit);
    resp->Close();
    limit.cancel();
    return base::Fail(ResultError(status, body.value_or(""), secrets()).ToError());
  }
  resp->Close();
  limit.cancel();
  return finishUpload(ctx, sessionID, a.ID, a.Name, *info, size, d.sha256);
}

base::Result<void> Sync::finishUpload(const base::Context& ctx, const std::string& sessionID,
                                      const std::string& attachmentID, const std::string& name,
                                      const RedirectInfo& info, int64_t size,
                                      const std::string& sha256) {
  if (info.alreadyExists) return {};
  json req = {{"id", attachmentID}, {"sessionId", sessionID}, {"objectKey", info.objectKey},
              {"name", name},       {"size", size},           {"sha256", sha256}};
  return Do(ctx, "attachments.finishUpload", &req, nullptr);
}

base::Result<std::unique_ptr<Download>> Sync::GetAttachment(const base::Context& ctx,
                                                            const std::string& attachmentID,
                                                            int64_t sizeHint) {
  auto info = prepare(ctx, "attachments.getDownloadUrl", {{"attachmentId", attachmentID}});
  if (!info) return base::Fail(info.error());
  // An upload is settled by such an answer, but a download still needs an address to read from.
  if (info->alreadyExists && info->url.empty()) {
    return base::Fail(base::Error("attachments.getDownloadUrl returned empty URL"));
  }
  std::string body, contentType;
  // An empty object counts as no body, so the request then goes out without a content type.
  if (info->body.is_object() && !info->body.empty()) {
    body = info->body.dump();
    contentType = "application/json";
  }
  auto limit = base::WithTimeout(ctx, opt_.transfer.For(sizeHint));
  auto resp = directRequest(limit.ctx, *info, std::move(body), contentType);
  if (!resp) {
    limit.cancel();
    return base::Fail(resp.error());
  }
  const int status = resp->status;
  // The prefix test also matches a type with a charset after it. Even with status 200, JSON is
  // taken as the service's error envelope, so attachment bytes must come under another type.
  const bool envelope = resp->headers.Get("Content-Type").starts_with("application/json");
  if (status != 200 || envelope) {
    auto text = resp->ReadAll(limit.ctx, kDownloadErrorLimit);
    resp->Close();
    limit.cancel();
    if (!text) return base::Fail(text.error());
    return base::Fail(ResultError(status, *text, secrets()).ToError());
  }
  std::string name, mime;
  // The header of the actual answer wins over the instruction's name; when neither is usable the
  // name stays empty. The MIME type follows the same order.
  if (auto n = DecodeHeaderName(resp->headers.Get("X-Attachment-Name"))) {
    name = std::move(*n);
  } else if (UsableName(info->name)) {
    name = info->name;
  }
  if (auto m = DecodeHeaderName(resp->headers.Get("X-Attachment-Mime"))) {
    mime = std::move(*m);
  } else if (UsableName(info->mime)) {
    mime = info->mime;
  }
  // The response and its limit now belong to the Download. Unlike on the error paths, the limit
  // isn't cancelled here, because later reads still run under it.
  return std::make_unique<Download>(std::move(*resp), std::move(limit), std::move(name),
                                    std::move(mime));
}

}  // namespace sessionsvr
