// The LLM pass-through routes: /api/llm/... (models, messages, files,
// speech) forwarded to the configured LLM service with the stored key.
#pragma once

#include <string>

#include "core/chatsvr/state/route_guard.h"
#include "core/httpx/router.h"

namespace chatsvr {

class Preferences;

// The upstream path of a proxy request (the local path without "/api/llm";
// a file id percent-encoded as one path segment).
std::string ProxyUpstreamPath(const httpx::Request& r);
// Relays one request with the stored key and base URL.
void HandleProxy(const Preferences& prefs, httpx::Request& r, httpx::ResponseWriter& w);
void RegisterProxyRoutes(httpx::Router& rt, const Guard& guarded, const Preferences& prefs);

}  // namespace chatsvr
