// Attachment bytes moved over the transfer URLs the service hands out: the
// pieces of an upload and a download that are not methods of Sync (the
// methods themselves are in transfer.cc beside these helpers).
//
// Bytes stream: an upload reads its file twice (once for the digests the
// service asks for up front, once while sending), a download is handed to
// the caller as an open body; neither is held in memory whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/io.h"
#include "core/chatsvr/sync/sessionsvr/records.h"
#include "core/httpx/client.h"

namespace sessionsvr {

// Largest attachment that is moved either way (64 MiB, as stored locally).
inline constexpr int64_t kMaxTransferSize = 64LL << 20;
// Error bodies read from transfer targets.
inline constexpr size_t kUploadErrorLimit = 1u << 20;
inline constexpr size_t kDownloadErrorLimit = 32u << 20;

// How long one transfer may take: a fixed part for setting it up plus time
// that grows with the bytes (a floor on the rate), so a large file is not
// cut by the limit meant for small calls, and a trickling one still ends.
struct TransferLimits {
  std::chrono::milliseconds base{60000};
  int64_t minBytesPerSecond = 256 * 1024;
  std::chrono::milliseconds For(int64_t bytes) const;
};

// Opens a fresh reader over the bytes of an attachment, from their start.
using OpenBytes = std::function<base::Result<std::unique_ptr<base::Reader>>()>;

// The checksums sent with an upload, as lower-case hex.
struct Digests {
  std::string md5, sha256;
  int64_t size = 0;
};
// Reads r to its end (at most limit + 1 bytes are taken) and digests it.
base::Result<Digests> DigestReader(base::Reader& r, int64_t limit);

// The "attachment size changed while uploading" error.
base::Error SizeChanged();

// Checks and cleans an instruction from the service before it is followed:
// the URL must resolve to http(s) (checked by the caller after resolving);
// method, header names and values, and body entries may hold no CR, LF or
// NUL (the method must be an HTTP token); Host, Content-Length,
// Transfer-Encoding and Connection are dropped (framing is this client's).
base::Result<RedirectInfo> CheckInstruction(RedirectInfo info);

// A file name inside a multipart header: '"', CR and LF percent-escaped.
std::string MultipartQuote(std::string_view name);

// A download header value ("a+b%20c.png") decoded as a query component;
// nullopt when it does not decode, is empty, is not UTF-8 or holds control
// characters.
std::optional<std::string> DecodeHeaderName(std::string_view value);
// A name or type from the service that may be stored and shown: not empty,
// UTF-8, no control characters.
bool UsableName(std::string_view s);

// A download in progress: status 200, its body unread. Reading it runs under
// the transfer's own time limit (held here), which also bounds the body.
class Download final : public base::Reader {
 public:
  Download(httpx::ClientResponse resp, base::ContextWithCancel limit, std::string name,
           std::string mime);
  ~Download() override;
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  base::Result<size_t> Read(char* buf, size_t n) override;
  void Close();

  const std::string& name() const { return name_; }
  const std::string& mime() const { return mime_; }
  // The Content-Length the target announced, or -1.
  int64_t contentLength() const { return length_; }

 private:
  httpx::ClientResponse resp_;
  base::ContextWithCancel limit_;
  std::string name_, mime_;
  int64_t length_ = -1;
};

}  // namespace sessionsvr
