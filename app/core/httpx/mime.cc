/*
 * Finds a media type for a file name by its extension. MimeByExtension gets the lower-cased
 * extension from FileExtension and compares it with each entry of a constant table until one
 * matches. No state is kept between calls.
 */
#include "core/httpx/mime.h"

#include <algorithm>
#include <string>

namespace httpx {
namespace {
// Both views refer to string literals, so the type handed to a caller stays valid for the whole
// program.
struct Entry {
  std::string_view ext, type;
};
// Extensions must be written in lower case with their dot, since they are compared exactly with
// what FileExtension returns. The lookup does not depend on the sorted order.
constexpr Entry kTypes[] = {
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".gif", "image/gif"},
    {".heic", "image/heic"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".rtf", "application/rtf"},
    {".svg", "image/svg+xml"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};
}  // namespace

// The directory is cut off first so that a dot in it does not count: "v1.2/README" gives "". A
// name that starts with its only dot is all extension: ".env" gives ".env".
std::string FileExtension(std::string_view filename) {
  size_t slash = filename.find_last_of('/');
  if (slash != std::string_view::npos) filename.remove_prefix(slash + 1);
  size_t dot = filename.find_last_of('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(filename.substr(dot));
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which bytes above 0x7f can be as plain char.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

std::string_view MimeByExtension(std::string_view filename) {
  const std::string ext = FileExtension(filename);
  if (ext.empty()) return "";
  for (const Entry& e : kTypes) {
    if (e.ext == ext) return e.type;
  }
  return "";
}

}  // namespace httpx
