// fake_share_server: the fake share site as a process, for browser tests
// that drive the real program (pointed at it with dev_share_base_url).
//
// It prints its base URL ("http://127.0.0.1:<port>") as the first line on
// standard output and serves until SIGTERM or SIGINT. Tests put the answer
// for a share id with PUT /_shares/<id> (the body is served as JSON); ids
// never put answer the site's "not found" envelope.
#include <csignal>
#include <cstdio>

#include "core/httpx/client.h"
#include "testsupport/fake_share.h"

int main() {
  httpx::InitClientLibrary();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  testsupport::FakeShare share;
  std::printf("%s\n", share.Start().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  share.Stop();
  return 0;
}
