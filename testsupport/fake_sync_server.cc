// fake_sync_server: the fake sync service as a process, for browser tests
// that drive the real program.
//
// It prints its base URL ("http://127.0.0.1:<port>") as the first line on
// standard output and serves until SIGTERM or SIGINT. Flags (repeatable
// where it makes sense):
//   -password P             the self-hosted login password (default "secret")
//   -account PHONE:PASSWORD an account of the official kind ("+86..." form)
//   -device NAME:PLATFORM[:PHONE]
//                           another device of the self-hosted account (or of
//                           PHONE's account), listed by devices.list
//   -fault ACTION:CODE[:MESSAGE]
//                           every call of ACTION is refused with CODE
//   -seed N:M               N sessions of M answered turns, owned by a device
//                           "seed-device"
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/httpx/client.h"
#include "testsupport/fake_sync.h"

namespace {

std::vector<std::string> Split(const std::string& s, size_t max) {
  std::vector<std::string> out;
  size_t at = 0;
  while (out.size() + 1 < max) {
    size_t c = s.find(':', at);
    if (c == std::string::npos) break;
    out.push_back(s.substr(at, c - at));
    at = c + 1;
  }
  out.push_back(s.substr(at));
  return out;
}

int Usage() {
  std::fprintf(stderr,
               "usage: fake_sync_server [-password P] [-account PHONE:PASSWORD] "
               "[-device NAME:PLATFORM[:PHONE]] [-fault ACTION:CODE[:MESSAGE]] [-seed N:M]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  httpx::InitClientLibrary();

  testsupport::FakeSync fake;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    if (a == "-password") {
      fake.SetPassword(v);
    } else if (a == "-account") {
      auto p = Split(v, 2);
      if (p.size() != 2) return Usage();
      fake.AddAccount(p[0], p[1]);
    } else if (a == "-device") {
      auto p = Split(v, 3);
      if (p.size() < 2) return Usage();
      fake.AddDevice(p[0], p[1], p.size() > 2 ? p[2] : "");
    } else if (a == "-fault") {
      auto p = Split(v, 3);
      if (p.size() < 2) return Usage();
      fake.Inject(p[0], testsupport::SyncFault::Error(p[1], p.size() > 2 ? p[2] : ""), -1);
    } else if (a == "-seed") {
      auto p = Split(v, 2);
      if (p.size() != 2) return Usage();
      fake.Seed(std::atoi(p[0].c_str()), std::atoi(p[1].c_str()), "seed-device");
    } else {
      return Usage();
    }
  }
  std::printf("%s\n", fake.Start().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  fake.Stop();
  return 0;
}
