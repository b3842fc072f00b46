// Bridge between the hand-written lookup and the table generated at build
// time from the dist tree (webdist_table.cc in the build folder).
#pragma once

#include <span>

#include "web/webdist.h"

namespace webdist::internal {

// The generated table, sorted by path.
std::span<const File> Table();

}  // namespace webdist::internal
