// The server's listener, connection threads and shut-down. Beast is used for
// parsing requests only (its header-heavy headers stay in this file); the
// response is framed by ConnResponseWriter and written with plain sockets.
#include "core/httpx/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
// Beast's parser trips a false -Wmaybe-uninitialized (boost::optional) in
// sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop
#include <boost/url/parse.hpp>
#include <cerrno>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <vector>
#include <mutex>
#include <set>
#include <thread>

#include "core/base/log.h"
#include "core/base/sys.h"
#include "core/httpx/peer_watch.h"
#include "core/httpx/response_writer.h"
#include "core/httpx/socket_io.h"

namespace httpx {
namespace {

namespace bhttp = boost::beast::http;
using boost::system::error_code;
using internal::ConnResponseWriter;
using internal::ErrnoText;
using internal::Socket;
using Parser = bhttp::request_parser<bhttp::buffer_body>;

// A request body the handler left unread is read away up to this many bytes
// so the connection can be kept; a longer rest closes the connection.
constexpr uint64_t kMaxDrain = 256 * 1024;
// How long a connection thread waits for the next request of its client
// before it hands the connection to the idle thread.
constexpr auto kLinger = std::chrono::milliseconds(20);
// Bytes read from a connection at a time, beyond the header limit.
constexpr size_t kReadAhead = 64 * 1024;

// Beast's SyncReadStream over a Socket; reads end at the deadline (the
// header-read limit) or when the server's wake fd is signalled.
class ReadStream {
 public:
  explicit ReadStream(Socket& s) : s_(s) {}
  void set_deadline(base::Clock::time_point d) { deadline_ = d; }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      int err = 0;
      ssize_t n = s_.Recv(b.data(), b.size(), deadline_, &err);
      if (n > 0) {
        ec = {};
        return static_cast<size_t>(n);
      }
      if (n == 0) {
        ec = boost::asio::error::eof;
      } else {
        ec = error_code(err, boost::system::system_category());
      }
      return 0;
    }
    ec = {};
    return 0;
  }

  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  Socket& s_;
  base::Clock::time_point deadline_ = base::Clock::time_point::max();
};

// The body of one request, read incrementally from the connection's parser.
class ConnBodyReader final : public BodyReader, public internal::BodyFinisher {
 public:
  ConnBodyReader(ReadStream& stream, boost::beast::flat_buffer& buf, Parser& parser,
                 ConnResponseWriter& w, bool expect_continue, std::chrono::milliseconds idle,
                 std::chrono::milliseconds drain)
      : stream_(stream),
        buf_(buf),
        parser_(parser),
        w_(w),
        expect_continue_(expect_continue),
        idle_(idle),
        drain_(drain) {}

  base::Result<size_t> Read(char* out, size_t n) override {
    if (error_) return base::Fail(*error_);
    if (n == 0 || parser_.is_done()) return 0;
    // The client waits for this before it sends a body it announced.
    if (expect_continue_) w_.SendContinue();
    for (;;) {
      parser_.get().body().data = out;
      parser_.get().body().size = n;
      error_code ec;
      // The next bytes must come within the idle limit (and a drain within
      // its own deadline).
      stream_.set_deadline(std::min(base::Clock::now() + idle_, until_));
      try {
        bhttp::read_some(stream_, buf_, parser_, ec);
      } catch (const std::exception& e) {
        // A trailer field longer than the parser can hold (64 KiB).
        ec = bhttp::error::header_limit;
      }
      stream_.set_deadline(base::Clock::time_point::max());
      size_t got = n - parser_.get().body().size;
      parser_.get().body().data = nullptr;
      parser_.get().body().size = 0;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) error_ = ToError(ec);
      if (got > 0) return got;
      if (error_) return base::Fail(*error_);
      if (parser_.is_done()) return 0;
    }
  }

  int64_t ContentLength() const override {
    if (parser_.chunked()) return -1;
    auto cl = parser_.content_length();
    return cl ? static_cast<int64_t>(*cl) : 0;
  }

  bool FinishBody() override {
    if (parser_.is_done()) return true;
    if (error_) return false;
    // The client holds the body back until "100 Continue"; it may never come.
    if (expect_continue_ && !w_.continue_sent()) return false;
    if (auto left = parser_.content_length_remaining(); left && *left > kMaxDrain) return false;
    until_ = base::Clock::now() + drain_;
    char scratch[16 * 1024];
    uint64_t drained = 0;
    while (!parser_.is_done()) {
      auto n = Read(scratch, sizeof scratch);
      if (!n) return false;
      drained += *n;
      if (drained > kMaxDrain) return false;
    }
    return true;
  }

 private:
  static base::Error ToError(const error_code& ec) {
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      return base::Error("http: request trailers too large");
    }
    if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream ||
        ec == boost::asio::error::eof) {
      return base::Error::Sys("unexpected EOF", 0, base::ErrorKind::kNetwork);
    }
    if (ec.category() == boost::system::system_category()) {
      if (ec.value() == ECANCELED) {
        return base::Error("http: server shutting down", base::ErrorKind::kCanceled);
      }
      if (ec.value() == ETIMEDOUT) {
        return base::Error::Sys("read request body: the client stopped sending it", ETIMEDOUT,
                                base::ErrorKind::kNetwork);
      }
      return base::Error::Sys("read request body: " + ErrnoText(ec.value()), ec.value(),
                              base::ErrorKind::kNetwork);
    }
    return base::Error("http: invalid request body: " + ec.message());
  }

  ReadStream& stream_;
  boost::beast::flat_buffer& buf_;
  Parser& parser_;
  ConnResponseWriter& w_;
  const bool expect_continue_;
  const std::chrono::milliseconds idle_;   // longest wait for the body's next bytes
  const std::chrono::milliseconds drain_;  // longest time to read an unread body away
  base::Clock::time_point until_ = base::Clock::time_point::max();  // set when the drain starts
  std::optional<base::Error> error_;
};

struct Conn {
  Conn(int fd, int wake_fd, std::string remote_addr)
      : sock(fd, wake_fd), remote(std::move(remote_addr)) {}
  Socket sock;
  const std::string remote;
  std::atomic<bool> peer_gone{false};
};

// Answers a request that never reaches a handler; the connection closes.
void SendPlain(Socket& sock, int status, std::string_view text) {
  std::string body = std::to_string(status) + " " + std::string(text);
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                     "Content-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n";
  sock.Send({head, body});
}

}  // namespace

// Everything the background threads share; they hold it by shared_ptr, so it
// outlives the Server object if a detached thread is still on its way out.
struct ServerState : std::enable_shared_from_this<ServerState> {
  ServerState(Handler h, ServerOptions o)
      : handler(std::move(h)), opt(o), root(base::WithCancel(base::Context::Background())) {
    (void)base::sys::Pipe(idle_notify, /*nonblock=*/true);
  }

  ~ServerState() {
    if (listen_fd >= 0) ::close(listen_fd);
    for (int fd : idle_notify) {
      if (fd >= 0) ::close(fd);
    }
  }

  void AcceptLoop();
  void Fail(const base::Error& err);
  // Idle connections: waiting for their next request without a thread.
  void Park(std::shared_ptr<Conn> c, base::Clock::time_point deadline);
  void IdleLoop();
  // Serves a connection whose request bytes have arrived: on a new thread,
  // or queued for the next thread that ends its connection when
  // opt.max_threads are busy.
  void Dispatch(std::shared_ptr<Conn> c, base::Clock::time_point deadline);
  // One connection thread: serves c, then queued connections, then ends.
  // A new connection: served on a thread at once when one is free (its
  // request usually follows the connect within microseconds), else parked.
  void Admit(std::shared_ptr<Conn> c, base::Clock::time_point deadline);
  // fresh: c was just accepted and is parked unless its first bytes come soon.
  void Worker(std::shared_ptr<Conn> c, base::Clock::time_point deadline, bool fresh);
  // Serves requests on c until it closes (true: parked idle instead).
  bool Serve(const std::shared_ptr<Conn>& c, base::Clock::time_point deadline);
  void Forget(const std::shared_ptr<Conn>& c);
  // True when the next request on c begins within kLinger (a busy client
  // keeps its thread) and no other connection waits for a thread.
  bool NextRequestSoon(Conn& c);
  bool ServeOne(const std::shared_ptr<Conn>& c, ReadStream& stream,
                boost::beast::flat_buffer& buf, Parser& parser);

  const Handler handler;
  const ServerOptions opt;
  base::ContextWithCancel root;  // parent of every Request::ctx
  internal::WakeFd wake;         // signalled once, at shut-down
  internal::PeerWatch watch;
  std::atomic<bool> closing{false};
  std::atomic<uint64_t> next_id{1};
  int listen_fd = -1;
  int port = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Conn>> conns;  // guarded by mu: every open connection

  struct Waiting {
    std::shared_ptr<Conn> conn;
    base::Clock::time_point deadline;  // of its next request's header
  };
  std::mutex idle_mu;
  std::vector<Waiting> idle;    // guarded by idle_mu: no bytes yet, no thread
  std::deque<Waiting> ready;    // guarded by idle_mu: bytes arrived, no thread free
  int threads = 0;              // guarded by idle_mu: connection threads running
  bool idle_stopped = false;    // guarded by idle_mu: IdleLoop has ended
  int idle_notify[2] = {-1, -1};  // a byte wakes IdleLoop when `idle` grew
  std::thread idle_thread;
};

// Serving cannot go on: the listener itself failed.
void ServerState::Fail(const base::Error& err) {
  if (closing.load()) return;  // a shut-down in progress, not a failure
  if (opt.on_error) {
    opt.on_error(err);
  } else {
    base::Log("http: " + err.Text());
  }
}

void ServerState::AcceptLoop() {
  int backoff_ms = 0;
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    if (::poll(fds, 2, backoff_ms > 0 ? backoff_ms : -1) < 0) {
      int err = errno;
      if (err == EINTR) continue;
      return Fail(base::Error::Sys("poll: " + ErrnoText(err), err));
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & (POLLNVAL | POLLERR)) != 0) {
      return Fail(base::Error::Sys("accept: " + ErrnoText(EBADF), EBADF));
    }
    if (fds[0].revents == 0) {
      backoff_ms = 0;
      continue;
    }
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    int fd = internal::AcceptConn(listen_fd, reinterpret_cast<sockaddr*>(&sa), &len);
    if (fd < 0) {
      int err = errno;
      switch (err) {
        case EINTR:
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
          continue;  // this one connection failed
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          // Out of descriptors or memory: wait a little instead of spinning.
          backoff_ms = backoff_ms == 0 ? 5 : std::min(backoff_ms * 2, 1000);
          base::Log("http: accept error: " + ErrnoText(err) + "; retrying in " +
                    std::to_string(backoff_ms) + "ms");
          continue;
        default:
          // The listener is gone or broken (EBADF, EINVAL, ENOTSOCK...).
          return Fail(base::Error::Sys("accept: " + ErrnoText(err), err));
      }
    }
    backoff_ms = 0;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char host[INET6_ADDRSTRLEN] = "";
    int rport = 0;
    if (sa.ss_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&sa);
      ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
      rport = ntohs(in->sin_port);
    } else if (sa.ss_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
      rport = ntohs(in6->sin6_port);
    }
    std::string remote = sa.ss_family == AF_INET6 ? "[" + std::string(host) + "]" : host;
    auto conn = std::make_shared<Conn>(fd, wake.fd(), remote + ":" + std::to_string(rport));
    {
      std::lock_guard lk(mu);
      if (conns.size() >= opt.max_connections) {
        // Over the limit: refused at once; the process serves on.
        conn->sock.Close();
        continue;
      }
      conns.insert(conn);
    }
    Admit(std::move(conn), base::Clock::now() + opt.header_timeout);
  }
}

void ServerState::Admit(std::shared_ptr<Conn> c, base::Clock::time_point deadline) {
  bool thread_free = false;
  {
    std::lock_guard lk(idle_mu);
    if (threads < static_cast<int>(opt.max_threads) && !idle_stopped) {
      ++threads;
      thread_free = true;
    }
  }
  // No thread free: the idle thread waits for the first bytes.
  if (!thread_free) return Park(std::move(c), deadline);
  try {
    std::thread([self = shared_from_this(), c, deadline] { self->Worker(c, deadline, true); })
        .detach();
  } catch (const std::system_error& e) {
    base::Log(std::string("http: cannot start connection thread: ") + e.what());
    {
      std::lock_guard lk(idle_mu);
      --threads;
    }
    Park(std::move(c), deadline);
  }
}

bool ServerState::NextRequestSoon(Conn& c) {
  {
    std::lock_guard lk(idle_mu);
    if (!ready.empty()) return false;  // this thread is wanted elsewhere
  }
  pollfd fds[2] = {{c.sock.fd(), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
  int r = ::poll(fds, 2, static_cast<int>(kLinger.count()));
  return r > 0 && fds[0].revents != 0 && fds[1].revents == 0;
}

void ServerState::Forget(const std::shared_ptr<Conn>& c) {
  std::lock_guard lk(mu);
  conns.erase(c);
  cv.notify_all();
}

void ServerState::Park(std::shared_ptr<Conn> c, base::Clock::time_point deadline) {
  {
    std::lock_guard lk(idle_mu);
    if (!idle_stopped) {
      idle.push_back({std::move(c), deadline});
      c = nullptr;
    }
  }
  if (c) {  // shutting down: the idle thread is gone
    c->sock.Close();
    Forget(c);
    return;
  }
  char one = 1;
  [[maybe_unused]] ssize_t r = ::write(idle_notify[1], &one, 1);
}

void ServerState::IdleLoop() {
  std::vector<pollfd> fds;
  for (;;) {
    fds.assign({{wake.fd(), POLLIN, 0}, {idle_notify[0], POLLIN, 0}});
    int timeout = -1;
    const auto now = base::Clock::now();
    {
      std::lock_guard lk(idle_mu);
      for (const Waiting& w : idle) {
        fds.push_back({w.conn->sock.fd(), POLLIN, 0});
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(w.deadline - now).count();
        ms = std::clamp<int64_t>(ms, 0, INT32_MAX);
        if (timeout < 0 || ms < timeout) timeout = static_cast<int>(ms);
      }
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      base::Log("http: idle connections: poll: " + ErrnoText(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fds[0].revents != 0) break;  // shutting down
    if (fds[1].revents != 0) {
      char buf[256];
      while (::read(idle_notify[0], buf, sizeof buf) > 0) {
      }
    }
    // Entries parked after the poll started sit at the end of `idle` and
    // have no pollfd yet; they are looked at in the next round.
    std::vector<Waiting> wake_up, expired;
    {
      std::lock_guard lk(idle_mu);
      const auto t = base::Clock::now();
      std::vector<Waiting> keep;
      keep.reserve(idle.size());
      for (size_t i = 0; i < idle.size(); ++i) {
        const short rev = i + 2 < fds.size() ? fds[i + 2].revents : 0;
        if (rev != 0) {
          wake_up.push_back(std::move(idle[i]));  // bytes, a close or an error
        } else if (t >= idle[i].deadline) {
          expired.push_back(std::move(idle[i]));
        } else {
          keep.push_back(std::move(idle[i]));
        }
      }
      idle.swap(keep);
    }
    for (Waiting& w : expired) {
      // The header-read limit ran out before a request began.
      w.conn->sock.Close();
      Forget(w.conn);
    }
    for (Waiting& w : wake_up) Dispatch(std::move(w.conn), w.deadline);
  }
  // Shut-down: nothing idle or queued is served any more.
  std::vector<Waiting> left;
  {
    std::lock_guard lk(idle_mu);
    for (Waiting& w : idle) left.push_back(std::move(w));
    for (Waiting& w : ready) left.push_back(std::move(w));
    idle.clear();
    ready.clear();
    idle_stopped = true;
  }
  for (Waiting& w : left) {
    w.conn->sock.Close();
    Forget(w.conn);
  }
}

void ServerState::Dispatch(std::shared_ptr<Conn> c, base::Clock::time_point deadline) {
  {
    std::lock_guard lk(idle_mu);
    if (threads >= static_cast<int>(opt.max_threads)) {
      ready.push_back({std::move(c), deadline});
      return;
    }
    ++threads;
  }
  try {
    std::thread([self = shared_from_this(), c, deadline] { self->Worker(c, deadline, false); })
        .detach();
  } catch (const std::system_error& e) {
    base::Log(std::string("http: cannot start connection thread: ") + e.what());
    {
      std::lock_guard lk(idle_mu);
      --threads;
    }
    c->sock.Close();
    Forget(c);
  }
}

void ServerState::Worker(std::shared_ptr<Conn> c, base::Clock::time_point deadline, bool fresh) {
  for (;;) {
    if (fresh && !NextRequestSoon(*c)) {
      Park(std::move(c), deadline);
    } else {
      Serve(c, deadline);
    }
    fresh = false;
    c.reset();
    std::lock_guard lk(idle_mu);
    if (ready.empty() || closing.load()) {
      --threads;
      return;
    }
    c = std::move(ready.front().conn);
    deadline = ready.front().deadline;
    ready.pop_front();
  }
}

bool ServerState::Serve(const std::shared_ptr<Conn>& c, base::Clock::time_point deadline) {
  ReadStream stream(c->sock);
  // The buffer holds the header, chunk headers and trailers (body bytes go
  // straight to the handler's buffer), so its bound is what keeps chunk
  // extensions and trailers within about the header limit.
  boost::beast::flat_buffer buf(opt.header_limit + kReadAhead);
  // Reads are sized by the buffer's capacity: keep it large enough that a big
  // upload is not read a few hundred bytes per system call.
  buf.reserve(kReadAhead);
  std::optional<Parser> parser;
  while (!closing.load()) {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(opt.header_limit, std::numeric_limits<std::uint32_t>::max())));
    parser->body_limit(boost::none);  // handlers choose their own limits
    // The limit runs from the moment the server waits for a request, so an
    // idle keep-alive connection is closed after the same time.
    stream.set_deadline(deadline);
    error_code ec;
    try {
      bhttp::read_header(stream, buf, *parser, ec);
    } catch (const std::exception&) {
      // One field longer than the parser can hold (64 KiB), below the limit
      // of the whole header.
      ec = bhttp::error::header_limit;
    }
    stream.set_deadline(base::Clock::time_point::max());
    if (ec) {
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        SendPlain(c->sock, 431, "Request Header Fields Too Large");
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        SendPlain(c->sock, 400, "Bad Request");
      }
      break;  // timed out, closed, reset or shutting down: nothing to answer
    }
    if (!ServeOne(c, stream, buf, *parser)) break;
    deadline = base::Clock::now() + opt.header_timeout;
    if (buf.size() == 0 && !closing.load() && !NextRequestSoon(*c)) {
      // Nothing of a next request yet: wait for it without this thread.
      Park(c, deadline);
      return true;
    }
  }
  parser.reset();
  c->sock.LingeringClose();
  Forget(c);
  return false;
}

bool ServerState::ServeOne(const std::shared_ptr<Conn>& c, ReadStream& stream,
                           boost::beast::flat_buffer& buf, Parser& parser) {
  auto& msg = parser.get();
  // Only "chunked" alone is understood; with any other coding the end of the
  // body is unknown, and its bytes must not be read as the next request.
  if (auto te = msg.find(bhttp::field::transfer_encoding);
      te != msg.end() && !(parser.chunked() && EqualFold(te->value(), "chunked"))) {
    SendPlain(c->sock, 501, "Not Implemented");
    return false;
  }
  auto target = boost::urls::parse_origin_form(msg.target());
  if (!target) {
    SendPlain(c->sock, 400, "Bad Request");
    return false;
  }

  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.path = std::string(target->encoded_path());
  req.raw_query = target->has_query() ? std::string(target->encoded_query()) : "";
  req.version = msg.version();
  req.remote_addr = c->remote;
  for (const auto& f : msg) req.headers.Add(f.name_string(), f.value());

  bool expect_continue = false;
  if (std::string expect = req.headers.Get("Expect"); !expect.empty()) {
    if (!EqualFold(expect, "100-continue")) {
      SendPlain(c->sock, 417, "Expectation Failed");
      return false;
    }
    expect_continue = msg.version() >= 11;
  }

  internal::ResponseOptions ro;
  ro.head = req.method == "HEAD";
  ro.version = msg.version();
  ro.keep_alive = msg.keep_alive();
  ConnResponseWriter w(c->sock, ro, c->peer_gone, closing);
  ConnBodyReader body(stream, buf, parser, w, expect_continue, opt.body_idle_timeout, opt.drain_timeout);
  w.set_body(&body);
  req.body = &body;

  auto rc = base::WithCancel(root.ctx);
  req.ctx = rc.ctx;
  const uint64_t id = next_id.fetch_add(1);
  // The callback owns what it touches: it may run after this request ended.
  watch.Watch(id, c->sock.fd(), [c, cancel = rc.cancel] {
    c->peer_gone.store(true);
    cancel();
  });

  bool ok = true;
  try {
    handler(req, w);
  } catch (const std::exception& e) {
    base::Log("http: panic serving " + c->remote + ": " + e.what());
    ok = false;
  } catch (...) {
    base::Log("http: panic serving " + c->remote + ": unknown exception");
    ok = false;
  }
  watch.Unwatch(id, c->sock.fd());
  if (ok) {
    ok = w.Finish();
  } else {
    w.Abort();
  }
  rc.cancel();
  if (!ok || w.must_close() || closing.load()) return false;
  // A streamed response went out before the body was finished with.
  return body.FinishBody();
}

struct Server::Impl {
  std::shared_ptr<ServerState> st;
  std::thread accept_thread;
  std::mutex lifecycle_mu;  // serialises Listen/Start/Shutdown
  bool started = false;
  bool shut_down = false;
};

Server::Server(Handler handler, ServerOptions opt) : impl_(std::make_unique<Impl>()) {
  impl_->st = std::make_shared<ServerState>(std::move(handler), opt);
}

Server::~Server() { Shutdown(std::chrono::milliseconds(0)); }

base::Result<int> Server::Listen(const std::string& host, int port) {
  std::lock_guard lk(impl_->lifecycle_mu);
  ServerState& st = *impl_->st;
  const std::string where = "listen tcp " + host + ":" + std::to_string(port);
  if (impl_->shut_down) return base::Fail(where + ": server is shut down");
  if (st.listen_fd >= 0) return base::Fail(where + ": server is already listening");

  auto listener = internal::OpenListener(host, port, where);
  if (!listener) return std::unexpected(listener.error());
  st.listen_fd = listener->fd;
  st.port = listener->port;
  return st.port;
}

void Server::Start() {
  std::lock_guard lk(impl_->lifecycle_mu);
  if (impl_->started || impl_->shut_down || impl_->st->listen_fd < 0) return;
  impl_->started = true;
  impl_->st->watch.Start();
  impl_->st->idle_thread = std::thread([st = impl_->st] { st->IdleLoop(); });
  impl_->accept_thread = std::thread([st = impl_->st] { st->AcceptLoop(); });
}

void Server::Shutdown(std::chrono::milliseconds grace) {
  std::lock_guard lk(impl_->lifecycle_mu);
  if (impl_->shut_down) return;
  impl_->shut_down = true;
  ServerState& st = *impl_->st;
  // Stop accepting; idle connections and reads of request bodies end at once.
  st.closing.store(true);
  st.wake.Signal();
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  if (st.idle_thread.joinable()) st.idle_thread.join();
  if (st.listen_fd >= 0) {
    ::close(st.listen_fd);
    st.listen_fd = -1;
  }
  // Every request context ends: feeds and waits return.
  st.root.cancel();
  std::unique_lock ul(st.mu);
  st.cv.wait_for(ul, grace, [&] { return st.conns.empty(); });
  // Past the grace: cut what is left so blocked writes and reads fail.
  for (const auto& c : st.conns) c->sock.Shutdown();
  st.cv.wait(ul, [&] { return st.conns.empty(); });
  ul.unlock();
  st.watch.Stop();
}

int Server::port() const { return impl_->st->port; }

int Server::open_connections() const {
  std::lock_guard lk(impl_->st->mu);
  return static_cast<int>(impl_->st->conns.size());
}

int Server::connection_threads() const {
  std::lock_guard lk(impl_->st->idle_mu);
  return impl_->st->threads;
}

}  // namespace httpx
