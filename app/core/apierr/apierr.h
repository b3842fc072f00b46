// The local API's error value and its envelope.
//
// An API error is a base::Error of kind kApi: HTTP status, upper-case code,
// message and optional extra top-level members. Its text form is
// code + ": " + message.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "core/base/error.h"
#include "core/httpx/http.h"

namespace apierr {

// A new API error.
base::Error New(int status, std::string code, std::string message);

// Writes the envelope {"error":{"code":..,"message":..}, ...extra} with the
// error's status. An error that is not (and does not wrap) an API error is
// written as 500 "INTERNAL" with the error's text.
void Write(httpx::ResponseWriter& w, const base::Error& err);

// The API error inside err's chain, or nullptr.
const base::Error* AsAPI(const base::Error& err);

}  // namespace apierr
