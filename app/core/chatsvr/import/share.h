// Share links of the official chat site: recognising a link, reading the
// share endpoint's loosely typed message objects, and turning them into an
// import document. Pure functions; the fetch and the import are App's
// (share_fetch.cc).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/chatsvr/import/document.h"

namespace chatsvr {

// The official chat site's host name (a build setting).
std::string OfficialChatHost();

// The share id of a link "http(s)://<host>/share/<id>" (or "www." + host),
// or a 400 API error ("OFFICIAL_SHARE_URL_REQUIRED" for an empty link,
// "OFFICIAL_SHARE_URL_INVALID" otherwise) with the message for the user.
// The host is compared as written, port included, with letter case; the id
// is small ASCII letters and digits; further segments, the query and the
// fragment are ignored.
base::Result<std::string> officialShareID(std::string_view link, std::string_view host);

// The value as text: strings as they are, whole numbers in decimal, other
// numbers rounded to a whole number ("42" for 42.0); "" for anything else and
// for numbers that are not finite.
std::string anyString(const nlohmann::json& v);
// The value as a number: numbers as they are, anything else 0. Numbers that
// are not finite count as 0.
double anyFloat(const nlohmann::json& v);

// The text of the first fragment object whose type, in capitals, is kind.
std::string firstFragmentText(const nlohmann::json& fragments, std::string_view kind);
// The answer blocks of a reply's fragments: text, canned text and thinking.
std::vector<model::Block> officialBlocks(const nlohmann::json& fragments);
// The files named by the file fragments.
std::vector<ImportFile> officialFiles(const nlohmann::json& fragments);

struct OfficialShareImport {
  ImportSessionRequest doc;
  std::vector<std::string> warnings;  // in message order
};
// The import document of a shared conversation. Times are seconds; one that
// is missing, not positive, not finite or out of range becomes nowMS. No
// usable message is 404 "OFFICIAL_SHARE_EMPTY".
base::Result<OfficialShareImport> buildOfficialShareImport(std::string_view title,
                                                           const nlohmann::json& messages,
                                                           int64_t nowMS);

// Decodes the share endpoint's answer (already parsed) into the title and
// the message list; a member of the wrong type is 502
// "OFFICIAL_SHARE_INVALID", a code that is not 0 404
// "OFFICIAL_SHARE_NOT_FOUND".
struct OfficialShareContent {
  std::string title;
  nlohmann::json messages = nlohmann::json::array();
};
base::Result<OfficialShareContent> decodeOfficialShare(const nlohmann::json& envelope);

// The API errors of a share import.
base::Error ShareInvalid();
base::Error ShareUnavailable(std::string message);

}  // namespace chatsvr
