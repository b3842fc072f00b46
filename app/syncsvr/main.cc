// tessiv-sync: the self-hosted sync service. See docs/SELF-HOSTING.md.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/fs.h"
#include "core/base/log.h"
#include "core/base/signals.h"
#include "core/base/sys.h"
#include "core/httpx/server.h"
#include "syncsvr/config.h"
#include "syncsvr/service.h"
#include "syncsvr/tls_front.h"

namespace {

// Reads one line from standard input, with terminal echo off during the read if hidden is set and
// input is a terminal. The old settings are put back afterwards, and a newline goes to stderr
// because the one the user typed was not echoed. End of input gives an empty line.
std::string ReadLine(bool hidden) {
  termios old{};
  bool tty = hidden && isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &old) == 0;
  if (tty) {
    termios t = old;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
  }
  std::string line;
  std::getline(std::cin, line);
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSANOW, &old);
    std::fputs("\n", stderr);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int Init(const syncsvr::Config& c) {
  std::string pw;
  if (!c.passwordFile.empty()) {
    auto f = base::fs::ReadFile(c.passwordFile);
    if (!f) {
      base::Log("read password file: " + f.error().Text());
      return 1;
    }
    // Trailing line ends are dropped, so a file saved with a final newline gives the same password
    // as typing it.
    pw = *f;
    while (!pw.empty() && (pw.back() == '\n' || pw.back() == '\r')) pw.pop_back();
  } else {
    std::fputs("New password: ", stderr);
    pw = ReadLine(true);
    // Only a terminal is asked twice; piped input supplies the password as a single line.
    if (isatty(STDIN_FILENO)) {
      std::fputs("Repeat it: ", stderr);
      if (ReadLine(true) != pw) {
        std::fputs("the passwords differ; nothing changed\n", stderr);
        return 1;
      }
    }
  }
  auto r = syncsvr::InitPassword(c.dataDir, pw);
  if (!r) {
    base::Log("init: " + r.error().Text());
    return 1;
  }
  std::fprintf(stderr, "password set for %s; devices that log in with it join this service\n", c.dataDir.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* home = std::getenv("HOME");
  auto parsed = syncsvr::ParseConfig(args, home ? home : "");
  if (parsed.exitCode >= 0) {
    std::fputs(parsed.message.c_str(), parsed.exitCode == 0 ? stdout : stderr);
    return parsed.exitCode;
  }
  const syncsvr::Config& c = parsed.config;
  // Init and backup come before CheckServe, so they work even with an address that could not be
  // served.
  if (c.init) return Init(c);
  if (!c.backupFile.empty()) {
    auto r = syncsvr::BackupSQLite((std::filesystem::path(c.dataDir) / syncsvr::kDatabaseFile).string(), c.backupFile);
    if (!r) {
      base::Log("backup: " + r.error().Text());
      return 1;
    }
    std::fprintf(stderr, "database copied to %s; copy the folder %s/%s beside it\n", c.backupFile.c_str(),
                 c.dataDir.c_str(), syncsvr::kAttachmentDir);
    return 0;
  }
  if (auto why = syncsvr::CheckServe(c); !why.empty()) {
    base::Log(why);
    return 2;
  }

  // A new thread inherits the signal mask of its creator, so the signals are blocked before the
  // sweeper thread below is created.
  base::BlockTerminationSignals();
  base::sys::RaiseOpenFileLimit();
  base::SignalContext sig;

  std::unique_ptr<syncsvr::TLSFront> front;
  syncsvr::Options opt;
  opt.dataDir = c.dataDir;
  opt.multipartUploads = c.multipartUploads;
  opt.trustedProxies = c.trustedProxies;
  const bool tls = !c.certFile.empty();
  if (tls) {
    auto f = syncsvr::TLSFront::Open(c.certFile, c.keyFile);
    if (!f) {
      base::Log("tls: " + f.error().Text());
      return 1;
    }
    front = std::move(*f);
    // The lambda keeps a bare pointer. front is declared before svc and server, so it is destroyed
    // after them and outlives its use there.
    opt.peerOf = [f = front.get()](const std::string& remote) { return f->PeerOf(remote); };
  }
  auto svc = syncsvr::Service::Open(opt);
  if (!svc) {
    base::Log(svc.error().Text());
    return 1;
  }
  // A failed first sweep is logged but does not prevent the start.
  if (auto r = (*svc)->Sweep(true); !r) base::Log("sweep: " + r.error().Text());

  httpx::ServerOptions so;
  so.on_error = [&](const base::Error& e) {
    base::Log("http server: " + e.Text());
    sig.Release();
  };
  httpx::Server server((*svc)->Handler(), so);
  // With TLS the HTTP server listens on a loopback port of its own and the
  // front relays the decrypted connections to it.
  auto port = server.Listen(tls ? "127.0.0.1" : c.host, tls ? 0 : c.port);
  if (!port) {
    base::Log(port.error().Text());
    return 1;
  }
  int shown = *port;
  if (tls) {
    auto p = front->Listen(c.host, c.port, *port);
    if (!p) {
      base::Log(p.error().Text());
      return 1;
    }
    shown = *p;
  }
  server.Start();
  if (front) front->Start();
  // An IPv6 host needs brackets in a URL: "::1" is shown as "[::1]".
  const std::string host = c.host.find(':') != std::string::npos ? "[" + c.host + "]" : c.host;
  base::Log(std::string("tessiv-sync listening on ") + (tls ? "https" : "http") + "://" + host + ":" +
            std::to_string(shown));

  // Expired tokens and uploads go every ten minutes.
  std::thread sweeper([&] {
    // A true result from WaitFor ends the loop, and sweeper.join() below relies on that.
    while (!sig.ctx().WaitFor(std::chrono::minutes(10))) {
      if (auto r = (*svc)->Sweep(false); !r) base::Log("sweep: " + r.error().Text());
    }
  });
  sig.ctx().Wait();
  base::Log("tessiv-sync stopping");
  (*svc)->CloseStreams();
  // The front stops before the HTTP server it relays to, which is then given three seconds to shut
  // down.
  if (front) front->Stop();
  server.Shutdown(std::chrono::seconds(3));
  sweeper.join();
  return 0;
}
