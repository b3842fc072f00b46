// Server: the loopback HTTP/1.1 server behind the project's request and
// response types.
//
// Threads: one accept thread; one idle thread that waits, with poll(), for
// the next request on every connection that has none running (new and
// keep-alive connections hold no thread of their own, so thousands of idle
// ones cost a descriptor each) and closes those whose header-read limit ran
// out; one connection thread per request in progress (a handler may block
// without holding up other requests or feeds), at most max_threads, which
// goes back to the idle thread when the connection has nothing more to read;
// and one watcher thread that notices departed clients while a handler runs
// (it ends Request::ctx within milliseconds, idle or not).
// The header read is timed (from the moment the server waits for a request,
// so an idle keep-alive connection is closed after the same limit); a
// request body must keep coming (body_idle_timeout between its bytes) and a
// body left unread is read away within drain_timeout. Feeds and streamed
// answers never time out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/base/error.h"
#include "core/httpx/http.h"

namespace httpx {

struct ServerOptions {
  std::chrono::milliseconds header_timeout{10000};
  // Bytes of request line and headers; chunk extensions and trailers of a
  // request body are held to about the same bound.
  size_t header_limit = 1 << 20;
  // Called once, on the accept thread, when serving stops on its own because
  // the listener failed (never for Shutdown). Without it the error is logged.
  std::function<void(const base::Error&)> on_error;
  // Connections open at once; one more is closed as soon as it is accepted.
  size_t max_connections = 8192;
  // Connection threads at once (a running request, an open feed). A
  // connection whose next request arrives while all are busy waits for the
  // first to become free.
  size_t max_threads = 256;
  // A request body whose next bytes do not come within this long fails the
  // handler's read (a client that announced a body and stalls cannot keep
  // a connection thread); the connection then closes.
  std::chrono::milliseconds body_idle_timeout{30000};
  // A body the handler left unread is read away for at most this long
  // before the next request (the connection closes when it has not ended).
  std::chrono::milliseconds drain_timeout{2000};
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions opt = {});
  ~Server();  // Shutdown(0) when still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port (a numeric IPv4 or IPv6 address; no SO_REUSEPORT, so a
  // second server on the port fails). Every failure is a generic error that
  // records the errno (Error::sys_errno); an address in use records
  // EADDRINUSE and reads e.g. "listen tcp 127.0.0.1:5217: bind: address
  // already in use" (the application wraps it into its own port-in-use
  // error). Port 0 binds a port chosen by the system. Returns the bound port.
  base::Result<int> Listen(const std::string& host, int port);
  // Starts serving the listener in the background; returns at once.
  void Start();
  // Stops accepting, closes idle connections, ends every request context
  // (feeds end), gives running handlers up to `grace` to finish, then closes
  // what is left and waits until every connection thread has returned.
  // Reads of request bodies fail at once. Idempotent; never call it from a
  // handler (it waits for that handler's thread).
  void Shutdown(std::chrono::milliseconds grace);

  int port() const;
  // Connections open right now (for tests).
  int open_connections() const;
  // Connection threads running right now, including one that is still
  // unwinding after its connection closed (for tests and fuzzing harnesses
  // that must know every thread of an input is done).
  int connection_threads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace httpx
