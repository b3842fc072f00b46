// The command line of tessiv-sync.
#pragma once

#include <string>
#include <vector>

namespace syncsvr {

struct Config {
  std::string dataDir;                   // -data (default ~/.tessiv/sync)
  std::string host = "127.0.0.1";        // -listen host part
  int port = 8788;                       // -listen port part
  std::string certFile, keyFile;         // -cert, -key: serve HTTPS
  bool insecureHTTP = false;             // -insecure-http
  bool multipartUploads = false;         // -multipart-uploads
  bool init = false;                     // -init
  std::string passwordFile;              // -password-file
  std::string backupFile;                // -backup
  std::vector<std::string> trustedProxies;  // -trusted-proxy (numeric, repeatable)
};

struct ParsedConfig {
  Config config;
  int exitCode = -1;    // >= 0: print message and exit with it
  std::string message;
};

ParsedConfig ParseConfig(const std::vector<std::string>& args, const std::string& home);

// Whether host (numeric) is a loopback address: 127.0.0.0/8 or ::1.
bool IsLoopback(const std::string& host);

// Why the configuration cannot serve ("" when it can): plain HTTP on an
// address other than loopback needs -insecure-http; -cert and -key go
// together.
std::string CheckServe(const Config& c);

}  // namespace syncsvr
