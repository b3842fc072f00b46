// JSON and event-stream responses and JSON request bodies for every handler.
#pragma once

#include <nlohmann/json.hpp>

#include "core/base/error.h"
#include "core/httpx/http.h"

namespace httpx {

// Largest JSON request body that ReadJSON accepts (8 MiB).
inline constexpr size_t kMaxJSONBody = 8 << 20;

// Sets Content-Type "application/json; charset=utf-8", the status, and writes
// the compact encoding of value and a line end. Object members come out in
// ascending key order (nlohmann::json keeps objects sorted).
void WriteJSON(ResponseWriter& w, int status, const nlohmann::json& value);
// The same for a body that is JSON text already (a line end is added).
void WriteJSONText(ResponseWriter& w, int status, std::string body);

// Decodes one JSON value from the request body (at most kMaxJSONBody bytes;
// anything after the first value is not read; an escaped lone surrogate
// decodes to U+FFFD). Every failure is a 400
// "BAD_REQUEST" API error with the message "invalid json: " + the decoder's
// text ("EOF" for an empty body, "http: request body too large").
base::Result<nlohmann::json> ReadJSON(Request& r);

// Like ReadJSON, and the value must be an object.
base::Result<nlohmann::json> ReadJSONObject(Request& r);

// Typed member access for decoded bodies, with the 400 "invalid json: ..."
// error when the member exists with a wrong type. Absent or null members give
// the default.
base::Result<std::string> JSONString(const nlohmann::json& obj, const char* key,
                                     std::string def = "");
base::Result<bool> JSONBool(const nlohmann::json& obj, const char* key, bool def = false);
base::Result<int64_t> JSONInt(const nlohmann::json& obj, const char* key, int64_t def = 0);

// The 400 error of a failed decode.
base::Error InvalidJSON(std::string_view detail);

// Writes "data: " + compact JSON + "\n\n" (invalid UTF-8 becomes U+FFFD).
// Does not flush.
bool WriteSSE(ResponseWriter& w, const nlohmann::json& value);

// Compact encoding; invalid UTF-8 in strings becomes U+FFFD, as WriteJSON
// writes it. nullopt only when the value cannot be encoded at all.
std::optional<std::string> EncodeJSON(const nlohmann::json& value);

// text with every escaped lone surrogate ("\ud83d" not followed by its low
// half, or a low half alone) replaced by "\ufffd"; nullopt when text has
// none. Other senders' encoders write such escapes when they cut a string
// inside a character pair; the strict parser refuses the whole text.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view text);

// Parses text as one JSON value; an escaped lone surrogate decodes to
// U+FFFD. A discarded value when the text is not JSON.
nlohmann::json ParseJSON(std::string_view text);

}  // namespace httpx
