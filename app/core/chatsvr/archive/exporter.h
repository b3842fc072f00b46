// Exporter: the user's history taken out of the app. One conversation as a
// download (the import document, or Markdown of the branch shown), and the
// whole history as one ZIP archive streamed as it is written (layout in
// docs/archive.md): manifest.json, then per session the bytes of its
// question attachments (attachments/<id>) followed by sessions/<id>.json.
// Memory stays flat whatever the history size: one session's document and
// one 64 KiB piece of a file at a time, and the archive's directory records.
//
// Threads: HTTP handlers. No state of its own, no lock; every read is one
// store call (a session's turns and selections are read one after the other,
// so a session changed in between may show the change in one of them only).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/chatsvr/archive/zip_writer.h"

namespace store {
class Store;
}
namespace hub {
class Hub;
}

namespace chatsvr {

class Preferences;

// The archive's format version (manifest "formatVersion").
inline constexpr int kArchiveFormatVersion = 1;

class Exporter {
 public:
  struct Deps {
    store::Store& store;
    hub::Hub& hub;
    Preferences& prefs;
    std::string deviceID;
  };
  explicit Exporter(Deps d) : d_(std::move(d)) {}

  struct Download {
    std::string fileName;
    std::string contentType;
    std::string body;
  };
  // One session: format "json" (the import document) or "markdown" (in the
  // UI language; allVersions adds the other versions of each answer).
  // 404 SESSION_NOT_FOUND, 400 BAD_FORMAT.
  base::Result<Download> Session(const std::string& id, std::string_view format, bool allVersions);

  // Checks that the history fits one archive (no ZIP64: at most 3 GiB of
  // attachment files, leaving room for the documents under 4 GiB, and under
  // 65,535 entries): 413 ARCHIVE_TOO_LARGE, also
  // announced as a failed "export_progress".
  base::Result<void> CheckArchive();
  // Writes the whole archive into sink, announcing progress as
  // "export_progress" events ({"done","total"} sessions; "finished" or
  // "failed" at the end). Stops when ctx ends or the sink refuses; a failure
  // after the first byte leaves the archive without its end record, so every
  // reader sees it incomplete.
  base::Result<void> WriteArchive(const base::Context& ctx, const ZipWriter::Sink& sink);

 private:
  Deps d_;
};

}  // namespace chatsvr
