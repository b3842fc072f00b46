// The process log: plain lines "YYYY/MM/DD HH:MM:SS text" on standard error.
// No levels. Never pass credentials (API key, sync tokens, local token).
#pragma once

#include <string>
#include <string_view>

namespace base {

// Writes one line (a trailing line end in text is not doubled). Thread-safe.
void Log(std::string_view text);

// Redirects the log for tests; nullptr restores standard error.
using LogSink = void (*)(std::string_view line);
void SetLogSink(LogSink sink);

// Formats the local time as "YYYY/MM/DD HH:MM:SS".
std::string LogTimestamp();

}  // namespace base
