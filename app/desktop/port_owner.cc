/*
 * Identifies the process behind a busy port by combining a listener lookup with an HTTP health
 * probe. whoIsOnPort drives it: findListener yields an id, processPath and processName turn that
 * into text, and probeHealth can supply a missing id or settle the question by its "app" member.
 * Only without that answer does the name or path decide. Failed lookups come back as 0, "" or
 * nullopt, so each later step must accept those values.
 */
#include "desktop/port_owner.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "core/base/context.h"
#include "core/base/strings.h"
#include "core/httpx/client.h"
#include "desktop/command.h"

namespace desktop {

namespace {

// A positive decimal integer that fits an int, or 0.
int parsePID(const std::string& s) {
  // Nine digits reach at most 999999999, below the 32-bit int limit of 2147483647, so stoi cannot
  // throw here.
  if (s.empty() || s.size() > 9) return 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
  }
  return std::stoi(s);
}

std::string lastElement(const std::string& path) {
  // Trailing slashes are dropped first, so "/opt/x/" gives "x" rather than an empty name; "/"
  // alone gives "".
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, which a plain char can hold for
  // non-ASCII bytes; hence the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int lsofListener(int port, const PortTools& tools) {
  // The exit status is not looked at: any line that parses as an id counts, and without one the
  // caller goes on to its next source.
  auto r = RunCommand({tools.lsof, "-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-t"});
  if (!r) return 0;
  std::istringstream in(r->output);
  for (std::string line; std::getline(in, line);) {
    if (int pid = parsePID(base::TrimSpace(line)); pid > 0) return pid;
  }
  return 0;
}

#ifdef __linux__
// Socket inodes of the listening TCP sockets (state 0A) on port, from one of
// /proc/net/tcp and /proc/net/tcp6.
void listeningInodes(const char* table, int port, std::set<std::string>* out) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
    if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
          inode)) {
      continue;
    }
    size_t colon = local.rfind(':');
    if (colon == std::string::npos || state != "0A") continue;
    // The port follows the last colon in hexadecimal: a local field ending in ":1461" is port
    // 5217.
    unsigned long p = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
    if (p == static_cast<unsigned long>(port) && inode != "0") out->insert(inode);
  }
}

int procListener(int port) {
  std::set<std::string> inodes;
  listeningInodes("/proc/net/tcp", port, &inodes);
  listeningInodes("/proc/net/tcp6", port, &inodes);
  if (inodes.empty()) return 0;
  std::set<std::string> links;
  // This is the form in which a /proc fd link names a socket, so link targets can be compared as
  // whole strings.
  for (const auto& i : inodes) links.insert("socket:[" + i + "]");

  int best = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  while (dirent* e = readdir(proc)) {
    int pid = parsePID(e->d_name);
    // Entries that are not process ids parse to 0. Once a holder is known, only lower ids can
    // improve the result, so the others are skipped without opening their fd directory.
    if (pid <= 0 || (best > 0 && pid >= best)) continue;
    std::string fddir = "/proc/" + std::string(e->d_name) + "/fd";
    DIR* fds = opendir(fddir.c_str());
    if (fds == nullptr) continue;  // gone, or another user's process
    while (dirent* fe = readdir(fds)) {
      char target[64];
      std::string link = fddir + "/" + fe->d_name;
      // readlink does not write a terminating NUL, so the string is built from the returned
      // length.
      ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      if (links.contains(std::string(target, static_cast<size_t>(n)))) {
        best = pid;
        // Leaves only the descriptor loop; the scan of /proc goes on, since readdir promises no
        // order and a lower id may still follow.
        break;
      }
    }
    closedir(fds);
  }
  closedir(proc);
  return best;
}

std::string procExe(int pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[PATH_MAX];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  // A program replaced on disk since it started.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

std::string procComm(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return base::TrimSpace(name);
}
#endif

std::string psPath(int pid, const PortTools& tools) {
  auto r = RunCommand({tools.ps, "-p", std::to_string(pid), "-o", "comm="});
  if (!r || r->status != 0) return "";
  return base::TrimSpace(r->output);
}

}  // namespace

int findListener(int port, const PortTools& tools) {
  if (int pid = lsofListener(port, tools); pid > 0) return pid;
#ifdef __linux__
  if (tools.proc) return procListener(port);
#endif
  return 0;
}

std::string processPath(int pid, const PortTools& tools) {
  if (pid <= 0) return "";
#ifdef __linux__
  if (tools.proc) {
    if (std::string p = procExe(pid); !p.empty()) return p;
  }
#endif
  return psPath(pid, tools);
}

std::string platformProcessName(int pid, const PortTools& tools) {
  if (pid <= 0) return "";
#ifdef __linux__
  // comm comes first; if it cannot be read, the last element of the executable path stands in.
  if (tools.proc) {
    if (std::string n = procComm(pid); !n.empty()) return n;
  }
#endif
  std::string path = processPath(pid, tools);
  return path.empty() ? "" : lastElement(path);
}

std::string processName(int pid, const std::string& path, const PortTools& tools) {
  if (!path.empty()) return lastElement(path);
  if (pid > 0) return platformProcessName(pid, tools);
  return "";
}

std::optional<HealthInfo> probeHealth(int port, const PortTools& tools) {
  httpx::Client client(
      {.connect_timeout = tools.probe_timeout, .total_timeout = tools.probe_timeout});
  // The context carries the same limit as the client and covers both the request and the reading
  // of the body.
  auto ctx = base::WithTimeout(base::Context::Background(), tools.probe_timeout);
  httpx::ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/health";
  auto resp = client.Do(ctx.ctx, req);
  if (!resp || resp->status != 200) return std::nullopt;
  auto body = resp->ReadAll(ctx.ctx, 4096);
  resp->Close();
  ctx.cancel();
  if (!body) return std::nullopt;
  // With exceptions turned off, malformed text yields a discarded value instead of a throw.
  auto doc = nlohmann::json::parse(*body, nullptr, false);
  // A JSON null passes like an empty object and yields a HealthInfo with its defaults; arrays,
  // numbers and strings are rejected.
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) return std::nullopt;
  HealthInfo info;
  if (doc.is_object()) {
    if (auto it = doc.find("app"); it != doc.end() && !it->is_null()) {
      if (!it->is_string()) return std::nullopt;
      info.App = it->get<std::string>();
    }
    if (auto it = doc.find("pid"); it != doc.end() && !it->is_null()) {
      // An absent or null member keeps its default, but one of the wrong type discards the whole
      // answer, including an "app" already read.
      if (!it->is_number_integer()) return std::nullopt;
      info.PID = it->get<long long>();
    }
  }
  return info;
}

bool looksLikeTessiv(int pid, const std::string& name, const std::string& path) {
  return lower(name).find("tessiv") != std::string::npos ||
         lower(path).find("tessiv") != std::string::npos;
}

Occupant whoIsOnPort(int port, const PortTools& tools) {
  Occupant o;
  o.PID = findListener(port, tools);
  if (o.PID > 0) {
    o.Path = processPath(o.PID, tools);
    o.Name = processName(o.PID, o.Path, tools);
  }
  if (auto health = probeHealth(port, tools)) {
    // An id from the listener lookup takes precedence; the pid in the answer is used only when
    // there was none.
    if (o.PID == 0) {
      // The answer holds a long long; values outside 1 to INT_MAX become 0 so that the narrowing
      // cannot produce another process's id.
      int pid = health->PID > 0 && health->PID <= INT_MAX ? static_cast<int>(health->PID) : 0;
      o.PID = pid;
      if (o.Path.empty() && pid > 0) o.Path = processPath(pid, tools);
      if (o.Name.empty()) o.Name = processName(pid, o.Path, tools);
    }
    if (health->App == "tessiv") {
      // The answer settles it even if the executable was renamed; any other "app" falls through to
      // the name and path check.
      o.IsTessiv = true;
      return o;
    }
  }
  o.IsTessiv = looksLikeTessiv(o.PID, o.Name, o.Path);
  return o;
}

}  // namespace desktop
