/*
 * Turns the command line into a Config and decides whether that configuration may serve.
 * ParseConfig walks the arguments once and checks address flags on the spot with inet_pton, so
 * host names are not looked up. Rules that span several flags are left to CheckServe, which works
 * on the finished Config and asks IsLoopback whether plain HTTP would stay on this machine.
 * Failures come back as text, from ParseConfig with an exit code as well; nothing here prints or
 * exits.
 */
#include "syncsvr/config.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace syncsvr {

namespace {

constexpr const char* kUsage =
    "usage: tessiv-sync [flags]\n"
    "  -data dir          data directory (default ~/.tessiv/sync)\n"
    "  -listen host:port  address to serve (default 127.0.0.1:8788; [::1]:8788 for IPv6)\n"
    "  -cert file         TLS certificate chain (PEM): serve HTTPS\n"
    "  -key file          TLS private key (PEM)\n"
    "  -insecure-http     allow plain HTTP on an address other than loopback\n"
    "  -multipart-uploads have attachments uploaded as multipart forms (POST) instead of raw PUT bodies\n"
    "  -trusted-proxy ip  a reverse proxy in front (repeatable): from it the client address is read\n"
    "                     from Forwarded or X-Forwarded-For\n"
    "  -init              set the account password (asked for, or read from -password-file)\n"
    "  -password-file f   file holding the password for -init\n"
    "  -backup file       write a consistent copy of the database to file and exit\n";

// Splits at the last colon, or at "]:" for a bracketed address: "[::1]:8788" has it at index 4,
// giving "::1" and "8788". host and port are written only when both halves pass, so a failed call
// leaves them as they were.
bool SplitHostPort(const std::string& s, std::string* host, int* port) {
  std::string h, p;
  if (s.starts_with("[")) {
    auto end = s.find("]:");
    if (end == std::string::npos) return false;
    h = s.substr(1, end - 1);
    p = s.substr(end + 2);
  } else {
    auto colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    h = s.substr(0, colon);
    p = s.substr(colon + 1);
  }
  int v = -1;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  // from_chars must consume the whole text, so an empty port and "80x" fail, while 70000 parses
  // but fails the range check. Port 0 passes.
  if (ec != std::errc() || ptr != p.data() + p.size() || v < 0 || v > 65535) return false;
  // An empty host, as in ":8788", means loopback here, not all interfaces.
  if (h.empty() || h == "localhost") h = "127.0.0.1";
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) != 1 && inet_pton(AF_INET6, h.c_str(), buf) != 1) return false;
  *host = h;
  *port = v;
  return true;
}

}  // namespace

bool IsLoopback(const std::string& host) {
  unsigned char b[16];
  if (inet_pton(AF_INET, host.c_str(), b) == 1) return b[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), b) == 1) {
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(b, one, 16) == 0) return true;
    // ::ffff:127.x.x.x
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(b, mapped, 12) == 0 && b[12] == 127;
  }
  return false;
}

std::string CheckServe(const Config& c) {
  if (c.certFile.empty() != c.keyFile.empty()) return "-cert and -key go together";
  if (c.certFile.empty() && !IsLoopback(c.host) && !c.insecureHTTP) {
    return "refusing to serve plain HTTP on " + c.host +
           ": passwords and tokens would cross the network unencrypted. Give -cert and -key, serve on "
           "127.0.0.1 behind a TLS reverse proxy, or pass -insecure-http if the network is trusted";
  }
  return "";
}

ParsedConfig ParseConfig(const std::vector<std::string>& args, const std::string& home) {
  ParsedConfig out;
  Config& c = out.config;
  c.dataDir = home.empty() ? ".tessiv/sync" : home + "/.tessiv/sync";
  auto fail = [&](const std::string& msg) {
    out.exitCode = 2;
    out.message = msg + "\n" + kUsage;
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    // Only one dash is dropped, so "--data=x" becomes "-data" with the value "x".
    if (a.starts_with("--")) a = a.substr(1);
    std::string value;
    bool inlineValue = false;
    if (auto eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      inlineValue = true;
    }
    // Takes the text after "=" if there was one, otherwise the following argument; the ++i there
    // keeps the loop from reading that value as a flag. dst stays untouched when nothing follows.
    auto next = [&](std::string* dst) -> bool {
      if (inlineValue) {
        *dst = value;
        return true;
      }
      if (i + 1 >= args.size()) return false;
      *dst = args[++i];
      return true;
    };
    if (a == "-h" || a == "-help") {
      out.exitCode = 0;
      out.message = kUsage;
      return out;
    } else if (a == "-data") {
      // The empty check catches "-data=", where next succeeds with an empty value.
      if (!next(&c.dataDir) || c.dataDir.empty()) return fail("-data needs a directory");
    } else if (a == "-listen") {
      std::string v;
      if (!next(&v) || !SplitHostPort(v, &c.host, &c.port)) return fail("-listen needs a numeric host:port");
    } else if (a == "-cert") {
      if (!next(&c.certFile)) return fail("-cert needs a file");
    } else if (a == "-key") {
      if (!next(&c.keyFile)) return fail("-key needs a file");
    } else if (a == "-password-file") {
      if (!next(&c.passwordFile)) return fail("-password-file needs a file");
    } else if (a == "-backup") {
      if (!next(&c.backupFile) || c.backupFile.empty()) return fail("-backup needs a file");
    } else if (a == "-trusted-proxy") {
      std::string v;
      unsigned char buf[16];
      if (!next(&v) || (inet_pton(AF_INET, v.c_str(), buf) != 1 && inet_pton(AF_INET6, v.c_str(), buf) != 1)) {
        return fail("-trusted-proxy needs a numeric IP address");
      }
      c.trustedProxies.push_back(v);
    } else if (a == "-insecure-http") {
      c.insecureHTTP = true;
    } else if (a == "-multipart-uploads") {
      c.multipartUploads = true;
    } else if (a == "-init") {
      c.init = true;
    } else {
      return fail("unknown flag " + args[i]);
    }
  }
  return out;
}

}  // namespace syncsvr
