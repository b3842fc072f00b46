// Who holds a local TCP port: the investigation behind the port-busy
// start-up message. Every step is best effort: a missing tool, a port that
// does not answer HTTP or an unreadable answer only leave the occupant less
// known. Runs on the calling thread; the commands and the probe run one
// after another.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace desktop {

// The process listening on a port, as far as it could be found.
struct Occupant {
  int PID = 0;            // 0 when not found
  std::string Name;       // "" when not found
  std::string Path;       // executable path, "" when not found
  bool IsTessiv = false;  // another copy of this program
};

// The answer of GET /api/health.
struct HealthInfo {
  std::string App;    // member "app"
  long long PID = 0;  // member "pid"
};

// Where the investigation looks. The defaults are the real tools; tests
// point a tool at a missing program or switch the /proc lookups off.
struct PortTools {
  std::string lsof = "lsof";
  std::string ps = "ps";
  // Linux: find the listener through /proc/net/tcp{,6} and /proc/<pid>/fd
  // when lsof finds none, and read paths and names from /proc.
  bool proc = true;
  std::chrono::milliseconds probe_timeout{600};
};

// The id of the process listening on TCP port, or 0: the first line of
// `lsof -nP -iTCP:<port> -sTCP:LISTEN -t` that is a positive integer, then
// (Linux, tools.proc) the lowest id among the processes that hold a
// listening socket of that port.
int findListener(int port, const PortTools& tools = {});
// The executable path of a process, "" for id 0 or when unknown. Linux reads
// /proc/<pid>/exe first; otherwise (and as fallback) `ps -p <pid> -o comm=`.
std::string processPath(int pid, const PortTools& tools = {});
// The name of a process from the system alone: /proc/<pid>/comm on Linux
// (tools.proc), else the last element of processPath(pid).
std::string platformProcessName(int pid, const PortTools& tools = {});
// The last element of path when known; else platformProcessName(pid) for a
// positive id; else "".
std::string processName(int pid, const std::string& path, const PortTools& tools = {});
// GET http://127.0.0.1:<port>/api/health within tools.probe_timeout (the
// whole exchange); the answer only when the status is 200 and at most 4,096
// bytes of body decode as HealthInfo.
std::optional<HealthInfo> probeHealth(int port, const PortTools& tools = {});
// True when the name or the path, lowered in case, contains "tessiv".
bool looksLikeTessiv(int pid, const std::string& name, const std::string& path);
// The occupant of the port: listener lookup, path and name, then the health
// probe (an answer with app "tessiv" settles it; its pid fills in a missing
// id), else looksLikeTessiv.
Occupant whoIsOnPort(int port, const PortTools& tools = {});

}  // namespace desktop
