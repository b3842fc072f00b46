// The web client's files, served from the tree embedded at build time.
#include <string>

#include "core/chatsvr/core/app.h"
#include "core/httpx/serve_content.h"
#include "web/webdist.h"

namespace chatsvr {
namespace {

bool IsFolder(std::string_view path) {
  if (path.empty()) return true;
  std::string prefix(path);
  if (!prefix.ends_with('/')) prefix += '/';
  for (const webdist::File& f : webdist::Files()) {
    if (f.path.starts_with(prefix)) return true;
  }
  return false;
}

// A Location that stays on this origin: "/" followed by the decoded folder
// path with its leading slashes and backslashes removed (a browser reads
// "//host/" and "/\\host/" as another site) and every byte outside the safe
// path characters percent-encoded (no line end can reach the header).
std::string LocalLocation(std::string_view folder) {
  size_t b = folder.find_first_not_of("/\\");
  folder.remove_prefix(b == std::string_view::npos ? folder.size() : b);
  static constexpr std::string_view kSafe =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=:@/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "/";
  for (char ch : folder) {
    if (kSafe.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      auto c = static_cast<unsigned char>(ch);
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

void App::staticHandler(httpx::Request& r, httpx::ResponseWriter& w) {
  if (std::string lang = r.headers.Get("X-Language"); !lang.empty()) setLanguage(lang);
  if (r.method != "GET" && r.method != "HEAD") {
    httpx::WriteText(w, 404, "404 page not found");
    return;
  }
  if (webdist::Files().empty()) {
    httpx::WriteText(w, 404, "404 page not found");
    return;
  }
  // Decode the path; an undecodable one or one that climbs names no file.
  std::string path = httpx::PercentDecode(r.path).value_or("/..");
  if (path.starts_with('/')) path.erase(0, 1);
  const bool climbs = path.find("..") != std::string::npos;

  // ".../index.html" is answered by a redirect to its folder.
  if (!climbs && (path == "index.html" || path.ends_with("/index.html"))) {
    std::string folder =
        LocalLocation(path.substr(0, path.size() - std::string("index.html").size()));
    if (!r.raw_query.empty()) folder += "?" + r.raw_query;
    w.header().Set("Location", folder);
    w.WriteHeader(301);
    return;
  }

  const webdist::File* file = nullptr;
  if (!climbs && !path.empty()) file = webdist::Find(path);
  if (file == nullptr && !climbs && IsFolder(path)) {
    // A folder is answered by its index.html (after adding the slash).
    std::string idx = path.empty() || path.ends_with('/') ? path + "index.html" : "";
    if (!path.empty() && !path.ends_with('/') && webdist::Find(path + "/index.html")) {
      w.header().Set("Location", LocalLocation(path + "/"));
      w.WriteHeader(301);
      return;
    }
    if (!idx.empty()) file = webdist::Find(idx);
  }
  bool root_index = false;
  if (file == nullptr) {
    // Every path that names no file gets the client's index.html; the client
    // routes on its own.
    file = webdist::Find("index.html");
    root_index = true;
    if (file == nullptr) {
      httpx::WriteText(w, 404, "404 page not found");
      return;
    }
  }
  if (root_index || file->path == "index.html") w.header().Set("Cache-Control", "no-cache");
  httpx::ServeContent(w, r, file->path, file->data);
}

}  // namespace chatsvr
