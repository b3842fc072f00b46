/*
 * Reads sessions from the store and turns them into either one finished download or a ZIP stream.
 * For the archive, CheckArchive is meant to run before the response starts, and WriteArchive then
 * goes through the sessions one by one, writing each one's files ahead of its document. Errors
 * travel back as results, while the hub tells listening pages how far the archive has got.
 */
#include "core/chatsvr/archive/exporter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include "core/apierr/apierr.h"
#include "core/chatsvr/archive/export_document.h"
#include "core/chatsvr/engine/attachments.h"
#include "core/chatsvr/hub/hub.h"
#include "core/chatsvr/state/preferences.h"
#include "core/chatsvr/store/store.h"
#include "core/model/id.h"

#ifndef TESSIV_VERSION
#define TESSIV_VERSION "dev"
#endif

namespace chatsvr {
namespace {

using json = nlohmann::json;

constexpr size_t kPiece = 64 * 1024;

// Streams one attachment file as a stored entry.
base::Result<void> WriteFile(ZipWriter& zip, const std::string& name, const std::string& path,
                             int64_t mtime) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::Sys("open " + path, errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::Fail(base::Error::Sys("stat " + path, e));
  }
  // The size comes from the open descriptor, so it describes the file being read even if the path
  // is replaced meanwhile.
  auto r = zip.Begin(name, static_cast<uint64_t>(st.st_size), mtime);
  std::string buf(kPiece, '\0');
  // Every way out of the loop, whether end of file, read error or refused write, passes the single
  // close below it.
  while (r) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r = base::Fail(base::Error::Sys("read " + path, errno));
      break;
    }
    if (n == 0) break;
    r = zip.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  if (!r) return r;
  return zip.End();
}

}  // namespace

base::Result<Exporter::Download> Exporter::Session(const std::string& id, std::string_view format,
                                                   bool allVersions) {
  // Checked before the store is read, so an unknown format gives 400 even when the session does
  // not exist either.
  if (format != "json" && format != "markdown") {
    return base::Fail(apierr::New(400, "BAD_FORMAT", "format must be json or markdown"));
  }
  auto s = d_.store.Session(id);
  if (!s) return base::Fail(s.error());
  auto turns = d_.store.Turns(id);
  if (!turns) return base::Fail(turns.error());
  auto sel = d_.store.Selections(id);
  if (!sel) return base::Fail(sel.error());
  Download out;
  if (format == "json") {
    out.fileName = ExportFileName(s->Title, ".json");
    out.contentType = "application/json; charset=utf-8";
    out.body = model::DumpJSON(ExportDocument(*s, *turns, *sel));
  } else {
    out.fileName = ExportFileName(s->Title, ".md");
    out.contentType = "text/markdown; charset=utf-8";
    out.body = ExportMarkdown(*s, *turns, *sel,
                              MarkdownOptions{.language = d_.prefs.Language(), .allVersions = allVersions});
  }
  return out;
}

base::Result<void> Exporter::CheckArchive() {
  auto paths = d_.store.AttachmentPaths();
  if (!paths) return base::Fail(paths.error());
  auto sessions = d_.store.Sessions();
  if (!sessions) return base::Fail(sessions.error());
  // Both limits are tested after the loop. The 1 added to the entries is the manifest: 5 sessions
  // and 65,528 files make 65,534 and pass, one more file is refused. Exactly 3 GiB of files still
  // passes.
  uint64_t bytes = 0;
  size_t files = 0;
  for (const auto& [id, path] : *paths) {
    struct stat st{};
    // Files that are gone take no room, and WriteArchive leaves them out as well.
    if (path.empty() || ::stat(path.c_str(), &st) != 0) continue;
    bytes += static_cast<uint64_t>(st.st_size);
    ++files;
  }
  // Room for the documents and headers beside the files.
  if (bytes > (uint64_t{3} << 30) || files + sessions->size() + 1 >= 0xffff) {
    // The page waiting for the download's progress learns it ended.
    d_.hub.Broadcast({{"type", "export_progress"}, {"done", 0}, {"total", sessions->size()}, {"failed", true}});
    return base::Fail(apierr::New(413, "ARCHIVE_TOO_LARGE",
                                  "the history is too large for one archive"));
  }
  return {};
}

base::Result<void> Exporter::WriteArchive(const base::Context& ctx, const ZipWriter::Sink& sink) {
  auto sessions = d_.store.Sessions();
  if (!sessions) return base::Fail(sessions.error());
  auto paths = d_.store.AttachmentPaths();
  if (!paths) return base::Fail(paths.error());
  size_t files = 0;
  // Counts the records that have a path, without looking at the disk.
  for (const auto& [id, path] : *paths) files += path.empty() ? 0 : 1;

  const int64_t now = model::NowMS();
  const int total = static_cast<int>(sessions->size());
  // `end` names the flag that marks the last event, and is null for those in between.
  auto progress = [&](int done, const char* end) {
    json ev = {{"type", "export_progress"}, {"done", done}, {"total", total}};
    if (end != nullptr) ev[end] = true;
    d_.hub.Broadcast(ev);
  };
  ZipWriter zip(sink);
  // Wrapped in a lambda so that each early return still reaches the closing progress event after
  // it.
  auto run = [&]() -> base::Result<void> {
    json manifest = {
        {"format", "tessiv-archive"},
        {"formatVersion", kArchiveFormatVersion},
        {"app", "tessiv"},
        {"appVersion", TESSIV_VERSION},
        {"device", {{"id", d_.deviceID}, {"name", d_.prefs.Device()}}},
        {"createdAt", now},
        {"counts", {{"sessions", total}, {"attachments", files}}},
    };
    if (auto r = zip.AddWhole("manifest.json", manifest.dump(2), now); !r) return r;
    auto last = std::chrono::steady_clock::now();
    int done = 0;
    for (const model::Session& s : *sessions) {
      // Looked at between sessions only. Within one, a refusing sink is what ends the work.
      if (ctx.Done()) return base::Fail("export cancelled");
      auto turns = d_.store.Turns(s.ID);
      if (!turns) return base::Fail(turns.error());
      if (turns->empty()) {  // nothing an import could make (or gone since the list was read)
        // Counted as done although nothing is written, so that `done` can still reach `total`.
        ++done;
        continue;
      }
      auto sel = d_.store.Selections(s.ID);
      if (!sel) return base::Fail(sel.error());
      // One set per session: a file shared by two versions is written once here, but again for
      // another session that uses it.
      std::set<std::string> written;
      for (const model::Turn& t : *turns) {
        for (const model::Attachment& a : t.Q.Attachments) {
          if (a.ID.empty() || !written.insert(a.ID).second) continue;
          auto rec = d_.store.Attachment(a.ID);
          // A file that cannot be read as a regular one costs its own entry and not the whole
          // archive. The document still lists it.
          if (!rec || rec->Path.empty() || !IsRegularFile(rec->Path)) continue;
          if (auto r = WriteFile(zip, "attachments/" + a.ID, rec->Path, rec->CreatedAt); !r) return r;
        }
      }
      std::string doc = model::DumpJSON(ExportDocument(s, *turns, *sel));
      // The document now holds all that is needed, so the turns are released before a possibly
      // slow write.
      turns->clear();
      if (auto r = zip.AddWhole("sessions/" + s.ID + ".json", doc, s.UpdatedAt); !r) return r;
      ++done;
      auto t = std::chrono::steady_clock::now();
      // At most one event per 250 ms. With sessions done at 100, 200 and 300 ms only the third
      // sends one, and the next cannot come before 550.
      if (t - last >= std::chrono::milliseconds(250)) {
        last = t;
        progress(done, nullptr);
      }
    }
    return zip.Finish();
  };
  auto r = run();
  progress(r ? total : 0, r ? "finished" : "failed");
  return r;
}

}  // namespace chatsvr
