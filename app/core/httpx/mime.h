// Media types by file extension for served files.
#pragma once

#include <string>
#include <string_view>

namespace httpx {

// The media type for a file name's extension (case-insensitive), e.g.
// "app.js" -> "text/javascript; charset=utf-8"; "" when unknown.
std::string_view MimeByExtension(std::string_view filename);

}  // namespace httpx
