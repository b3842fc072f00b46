// webdist: the built web client (the dist tree of this folder) embedded into
// the program at build time.
//
// The data lives in read-only static storage for the whole life of the
// process, so the views may be kept and shared across threads freely.
#pragma once

#include <span>
#include <string_view>

namespace webdist {

// One embedded file. `path` is relative to the tree's root with "/" as the
// separator and no leading slash ("index.html", "static/js/index-abc.js").
struct File {
  std::string_view path;
  std::string_view data;
};

// All embedded files, sorted by path (bytewise) with no duplicates. Empty
// when the web client had not been built when the program was.
std::span<const File> Files();

// The file with exactly this path; nullptr when absent. Folders are not
// entries: "static" finds nothing even when "static/js/x.js" exists.
const File* Find(std::string_view path);

}  // namespace webdist
