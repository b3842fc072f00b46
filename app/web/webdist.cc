/*
 * Looks up embedded files by binary search, which depends on the generated table being sorted
 * bytewise by path.
 */
#include "web/webdist.h"

#include <algorithm>

#include "web/webdist_table.h"

namespace webdist {

std::span<const File> Files() { return internal::Table(); }

const File* Find(std::string_view path) {
  const std::span<const File> files = internal::Table();
  const auto it = std::lower_bound(files.begin(), files.end(), path,
                                   [](const File& f, std::string_view p) { return f.path < p; });
  // lower_bound yields the first path not less than the wanted one, so equality must be checked.
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

}  // namespace webdist
