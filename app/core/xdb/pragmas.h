// Settings of the connection that the benchmarks repeat for their bare reads.
#pragma once

namespace xdb {

// The page cache of the connection: 32 MiB, taken only as pages are read.
// With SQLite's default of 2 MiB the session list of a long history reads
// its pages from the operating system again on every request.
inline constexpr const char* kCacheSizePragma = "pragma cache_size=-32768";

}  // namespace xdb
