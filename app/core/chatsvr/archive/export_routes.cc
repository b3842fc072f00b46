/*
 * Serves the two downloads over HTTP, both behind the guard passed in. A single conversation is
 * built completely before any header is set, so every error can still become an error response.
 * The archive is streamed, so its limits are checked before status 200 goes out, and a later
 * failure can only cut the body short.
 */
#include "core/chatsvr/archive/export_routes.h"

#include <ctime>

#include "core/apierr/apierr.h"
#include "core/base/log.h"
#include "core/chatsvr/archive/export_document.h"
#include "core/chatsvr/archive/exporter.h"
#include "core/model/id.h"

namespace chatsvr {
namespace {

// "tessiv-YYYY-MM-DD.zip" in local time.
std::string ArchiveName() {
  std::time_t t = static_cast<std::time_t>(model::NowMS() / 1000);
  std::tm tm{};
  // localtime_r fills this local tm, where localtime would share one static buffer between handler
  // threads.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "tessiv-%Y-%m-%d.zip", &tm);
  return buf;
}

}  // namespace

// The handlers keep a reference to the exporter, which must outlive the router's use of them.
void RegisterExportRoutes(httpx::Router& rt, const Guard& guarded, Exporter& exporter) {
  rt.Handle("GET", "/api/sessions/{id}/export",
            guarded([&exporter](httpx::Request& r, httpx::ResponseWriter& w) {
              // Only a missing format defaults to json. Any other value goes to Session, which
              // answers 400 for those it does not know.
              std::string format = r.HasQuery("format") ? r.Query("format") : "json";
              auto d = exporter.Session(r.Param("id"), format, r.Query("versions") == "all");
              if (!d) return apierr::Write(w, d.error());
              w.header().Set("Content-Type", d->contentType);
              w.header().Set("Content-Disposition", AttachmentDisposition(d->fileName));
              w.header().Set("X-Content-Type-Options", "nosniff");
              w.header().Set("Cache-Control", "no-store");
              w.WriteHeader(200);
              w.Write(d->body);
            }));
  rt.Handle("GET", "/api/export", guarded([&exporter](httpx::Request& r, httpx::ResponseWriter& w) {
              if (auto ok = exporter.CheckArchive(); !ok) return apierr::Write(w, ok.error());
              w.header().Set("Content-Type", "application/zip");
              w.header().Set("Content-Disposition", AttachmentDisposition(ArchiveName()));
              w.header().Set("X-Content-Type-Options", "nosniff");
              w.header().Set("Cache-Control", "no-store");
              w.WriteHeader(200);
              size_t pending = 0;
              // Returning false tells the writer to stop, for instance once the client is gone.
              // Output is flushed each time 256 KiB have gathered: with chunks of 64 KiB, on every
              // fourth.
              auto sink = [&](std::string_view bytes) {
                if (!w.Write(bytes)) return false;
                pending += bytes.size();
                if (pending < 256 * 1024) return true;
                pending = 0;
                return w.Flush();
              };
              // A failure mid-way leaves the archive without its end record
              // (see Exporter::WriteArchive); the log says why.
              if (auto res = exporter.WriteArchive(r.ctx, sink); !res) {
                base::Log("export: " + res.error().Text());
              }
            }));
}

}  // namespace chatsvr
