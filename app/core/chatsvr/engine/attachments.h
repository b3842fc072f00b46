// Limits and helpers of the local attachments, shared by their operations
// (attachments.cc) and their two HTTP endpoints (attachments_http.cc).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/io.h"
#include "core/model/records.h"

namespace chatsvr {

// Largest attachment: exactly 64 MiB is accepted.
inline constexpr int64_t kMaxAttachmentSize = 64LL << 20;
// An LLM-service file id is reused for 6 days after its upload (the service
// keeps it for 7).
inline constexpr int64_t kFileIDReuseMS = 518'400LL * 1000;

// 404 "ATTACHMENT_NOT_FOUND", "attachment not found".
base::Error AttachmentNotFound();
// 413 "FILE_TOO_LARGE", "attachment is too large".
base::Error AttachmentTooLarge();

// True when path names an existing regular file.
bool IsRegularFile(const std::string& path);

// Opens a file for reading from its start.
base::Result<std::unique_ptr<base::Reader>> OpenFileReader(const std::string& path);

// The extension of a file name in lower case, dot included: the text from the
// last "." after the last "/"; "" when there is none.
std::string NameExtension(std::string_view name);

// The record kept inside a question (no blob id, no file id).
model::Attachment SharedAttachment(const model::StoredAttachment& s);

// How stored bytes are served to the browser. Types that cannot run script
// (raster images, PDF, plain text) are shown inline with their own type;
// everything else is offered as a download of neutral type, so that an
// HTML, SVG, XML or script attachment never runs as a page of this origin.
// Every attachment response also carries "Content-Security-Policy: sandbox"
// (Chromium's PDF viewer works in a sandboxed document) and nosniff.
struct ServeForm {
  bool isInline = false;
  std::string contentType;  // the header value to send
};
ServeForm ServeFormFor(std::string_view storedMIME);

// Percent-encodes s as one URL path segment: letters, digits and "-._~$&+:=@"
// stay, everything else (space, "/", quotes, CR, LF, non-ASCII bytes) becomes
// %XX with upper-case hex.
std::string PathSegmentEscape(std::string_view s);

}  // namespace chatsvr
