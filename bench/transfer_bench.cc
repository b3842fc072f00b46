// transfer_bench: a 64 MiB attachment uploaded by one app to the fake sync
// service (a process of its own) and downloaded by a second app, beside a
// plain copy of the same bytes over a loopback TCP connection in the same
// run; with the peak memory of this process (both apps) above its resident
// size before each transfer, which shows whether bytes stream or are held.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_app.h"
#include "core/chatsvr/engine/attachments.h"
#include "core/chatsvr/sync/sessionsvr/sync.h"
#include "core/model/id.h"
#include "testsupport/temp_dir.h"

// Measures three transfers one after another in main and prints a line of results for each. The
// steps build on one another: both apps pair with the same service, app A stores the source file,
// the upload puts its bytes on the service, and app B then asks for them by the same attachment
// ID. B must first hold a question naming that attachment. The helpers below supply the clock, the
// memory readings from /proc, the loopback copy, the byte comparison and the child process.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// 67,108,864 bytes. Keep it a multiple of 256 KiB, since main writes the source in whole pieces of
// that size and passes kSize as the stored length.
constexpr int64_t kSize = 64LL << 20;

// The key includes its colon, as in "VmRSS:". For a line "VmRSS:   51200 kB", stol skips the
// blanks, stops at the unit and gives 51200. Without a matching line the result is -1.
long StatusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

// Starts counting the peak resident size (VmHWM) from now.
void ResetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  // Linux takes 5 here as a request to lower the peak to the current resident size. The stream
  // flushes when it is destroyed, so the reset has happened by the time the function returns.
  f << "5";
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Copies the file at from to the file at to through a loopback TCP
// connection (one thread sends, the other receives), 256 KiB at a time.
bool LoopbackCopy(const std::string& from, const std::string& to) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is still 0, so bind picks a free one and getsockname writes it back into a for
  // the connect below. Listening before the thread starts lets that connect queue even if accept
  // has not been reached.
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return false;
  }
  bool ok = true;
  // Receiving has to run beside sending: the socket buffers cannot hold the file, so a lone sender
  // would block. The lambda uses locals by reference, which the join below keeps alive.
  std::thread receiver([&] {
    int c = ::accept(ls, nullptr, nullptr);
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char> buf(256 * 1024);
    for (;;) {
      ssize_t n = ::read(c, buf.data(), buf.size());
      if (n <= 0) break;
      if (::write(out, buf.data(), static_cast<size_t>(n)) != n) ok = false;
    }
    ::fsync(out);
    ::close(out);
    ::close(c);
  });
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ok = false;
  int in = ::open(from.c_str(), O_RDONLY);
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n <= 0) break;
    // A write may take only part of the buffer. If 100,000 of 262,144 bytes go out, the next write
    // sends the remaining 162,144 from offset 100,000.
    for (ssize_t off = 0; off < n;) {
      ssize_t k = ::write(s, buf.data() + off, static_cast<size_t>(n - off));
      if (k <= 0) {
        ok = false;
        break;
      }
      off += k;
    }
  }
  ::close(in);
  ::shutdown(s, SHUT_WR);
  // The shutdown must come first: it gives the receiver the end of stream that ends its read loop,
  // and without it this join would wait forever.
  receiver.join();
  ::close(s);
  ::close(ls);
  return ok;
}

// Compares 1 MiB at a time. Differing counts mean differing lengths; a count of 0 on both sides
// means the ends were reached together.
bool SameFiles(const std::string& x, const std::string& y) {
  std::ifstream a(x, std::ios::binary), b(y, std::ios::binary);
  std::vector<char> p(1 << 20), q(1 << 20);
  for (;;) {
    a.read(p.data(), p.size());
    b.read(q.data(), q.size());
    if (a.gcount() != b.gcount()) return false;
    if (a.gcount() == 0) return true;
    if (!std::equal(p.begin(), p.begin() + a.gcount(), q.begin())) return false;
  }
}

struct FakeService {
  pid_t pid = -1;
  std::string url;
  ~FakeService() {
    // The guard matters because kill with -1 signals every process the caller may signal. Waiting
    // afterwards reaps the child.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Spawns the service with its standard output on a pipe and takes the first line it prints as
  // its URL, so returning true also means the service has got as far as announcing itself.
  bool Start() {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> argv = {const_cast<char*>(TESSIV_FAKE_SYNC), nullptr};
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) return false;
    // The parent has closed its own write end, so a child that exits without printing a line ends
    // the loop instead of leaving it blocked.
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') url += c;
    ::close(fds[0]);
    return url.starts_with("http://");
  }
};

bool Pair(chatsvr::App& app, const std::string& url, const std::string& device) {
  auto login = sessionsvr::Login(base::Context::Background(), url, "secret", device, "linux", device,
                                 "en-US");
  if (!login) {
    std::fprintf(stderr, "login: %s\n", login.error().Text().c_str());
    return false;
  }
  auto r = app.replicator().pairServer(url, *login, "selfHosted");
  if (!r) std::fprintf(stderr, "pair: %s\n", r.error().Text().c_str());
  return r.has_value();
}

}  // namespace

int main() {
  httpx::InitClientLibrary();
  // Set before the spawn because an ignored signal stays ignored in the child. Writing to a closed
  // socket or pipe then returns an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Declared before the apps, so on return, early ones included, the service is stopped after they
  // are destroyed.
  FakeService svc;
  if (!svc.Start()) {
    std::fprintf(stderr, "cannot start %s\n", TESSIV_FAKE_SYNC);
    return 1;
  }
  testsupport::TempDir dir;
  const std::string root = dir.path().string();
  auto a = bench::BenchApp::Start(root + "/a");
  auto b = bench::BenchApp::Start(root + "/b");
  if (!a || !b || !Pair(a->app(), svc.url, "bench-a") || !Pair(b->app(), svc.url, "bench-b")) return 1;

  // The bytes: 64 MiB of noise, written in pieces.
  const std::string source = root + "/source.bin";
  {
    std::ofstream f(source, std::ios::binary);
    // The fixed seed gives the same bytes on every run.
    std::mt19937_64 rng(42);
    // 32,768 words of 8 bytes make 256 KiB, so 256 rounds fill the file.
    std::vector<uint64_t> piece(1 << 15);
    for (int64_t done = 0; done < kSize; done += piece.size() * 8) {
      for (auto& v : piece) v = rng();
      f.write(reinterpret_cast<const char*>(piece.data()), piece.size() * 8);
    }
  }
  auto reader = chatsvr::OpenFileReader(source);
  auto stored = a->app().attachments().SaveAt("BENCHATTACHMENT", "", "big.bin",
                                          "application/octet-stream", **reader, kSize);
  reader->reset();
  if (!stored) {
    std::fprintf(stderr, "store: %s\n", stored.error().Text().c_str());
    return 1;
  }

  auto t0 = Clock::now();
  if (!LoopbackCopy(source, root + "/copy.bin") || !SameFiles(source, root + "/copy.bin")) {
    std::fprintf(stderr, "loopback copy failed\n");
    return 1;
  }
  const double plain = Seconds(t0);

  model::Attachment att;
  att.ID = stored->ID;
  att.Name = stored->Name;
  att.MIME = stored->MIME;
  att.Size = stored->Size;
  // The baseline for the upload's peak. Holding the whole attachment in memory would add about
  // 65,536 KiB to it.
  const long idleUp = StatusKiB("VmRSS:");
  ResetPeak();
  t0 = Clock::now();
  auto up = a->app().replicator().ensureRemoteAttachments(base::Context::Background(), "", {att});
  const double upload = Seconds(t0);
  const long peakUp = StatusKiB("VmHWM:");
  if (!up) {
    std::fprintf(stderr, "upload: %s\n", up.error().Text().c_str());
    return 1;
  }

  // B fetches only bytes that a question it holds names, as when the
  // question came from A by a pull.
  {
    model::Session s;
    s.ID = "BENCHSESSION";
    s.OwnerID = b->app().deviceID();
    s.SyncState = "local";
    s.CreatedAt = s.UpdatedAt = model::NowMS();
    model::Turn t;
    t.ID = model::NewID();
    t.SessionID = s.ID;
    t.ParentTurnID = "0";
    t.Q.Text = "see the file";
    t.Q.Attachments.push_back(att);
    t.CreatedAt = model::NowMS();
    // The session goes in first because the turn refers to its ID; if that fails, the turn is not
    // attempted.
    if (!b->app().db().CreateSession(s) || !b->app().db().AddTurn(t)) {
      std::fprintf(stderr, "cannot store the question naming the attachment on B\n");
      return 1;
    }
  }

  // Sampled again because the upload and the database writes may have changed the resident size.
  const long idleDown = StatusKiB("VmRSS:");
  ResetPeak();
  t0 = Clock::now();
  auto down = b->app().replicator().fetchRemoteAttachment(base::Context::Background(), att.ID);
  const double download = Seconds(t0);
  const long peakDown = StatusKiB("VmHWM:");
  // Compared only after the time and peak are taken, so reading both files back counts towards
  // neither.
  if (!down || !SameFiles(source, down->Path)) {
    std::fprintf(stderr, "download: %s\n", down ? "bytes differ" : down.error().Text().c_str());
    return 1;
  }

  // 64, so a transfer of 0.5 s prints as 128.0 MiB/s.
  const double mib = static_cast<double>(kSize) / (1 << 20);
  std::printf("64 MiB attachment through the fake sync service (separate process)\n");
  std::printf("  plain loopback copy   %7.3f s  %7.1f MiB/s\n", plain, mib / plain);
  std::printf("  upload (app A)        %7.3f s  %7.1f MiB/s  peak RSS +%ld KiB over %ld KiB\n",
              upload, mib / upload, peakUp - idleUp, idleUp);
  std::printf("  download (app B)      %7.3f s  %7.1f MiB/s  peak RSS +%ld KiB over %ld KiB\n",
              download, mib / download, peakDown - idleDown, idleDown);
  return 0;
}
