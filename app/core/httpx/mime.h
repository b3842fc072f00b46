// Media types by file extension for served files.
#pragma once

#include <string>
#include <string_view>

namespace httpx {

// The extension of a file name in lower case, dot included: the text from
// the last "." after the last "/" ("a/Scan.PDF" -> ".pdf"); "" when none.
std::string FileExtension(std::string_view filename);

// The media type for a file name's extension (case-insensitive), e.g.
// "app.js" -> "text/javascript; charset=utf-8"; "" when unknown.
std::string_view MimeByExtension(std::string_view filename);

}  // namespace httpx
