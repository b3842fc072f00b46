// Guard: wraps the handler of a protected route of the local API in the
// token guard (cookie or bearer token, the browser's language, JSON or
// multipart bodies only). The application makes it; each area's routes
// file registers its handlers through it.
#pragma once

#include <functional>

#include "core/httpx/http.h"

namespace chatsvr {

using Guard = std::function<httpx::Handler(httpx::Handler)>;

}  // namespace chatsvr
