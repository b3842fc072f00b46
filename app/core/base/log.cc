/*
 * Builds each line before taking the lock, then writes it whole, so lines from different threads
 * do not mix.
 */
#include "core/base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace base {
namespace {
std::mutex g_mu;
LogSink g_sink = nullptr;
}  // namespace

std::string LogTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

void Log(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string line = LogTimestamp();
  line += ' ';
  line += text;
  line += '\n';
  std::lock_guard lk(g_mu);
  if (g_sink) {
    // The sink runs with g_mu held, so it must not call Log or SetLogSink, which would deadlock.
    g_sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void SetLogSink(LogSink sink) {
  std::lock_guard lk(g_mu);
  g_sink = sink;
}

}  // namespace base
