// Shared pieces of the service calls (private to vantrel).
#pragma once

#include <string>

#include "core/base/context.h"
#include "core/httpx/client.h"

namespace vantrel::internal {

// Up to limit bytes of the body; a read failure ends the read and keeps
// what arrived before it (error bodies are read for their message only).
std::string ReadUpTo(httpx::ClientResponse& resp, const base::Context& ctx, size_t limit);

}  // namespace vantrel::internal
