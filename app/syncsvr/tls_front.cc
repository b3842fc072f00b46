/*
 * Accepts TLS connections and relays their decrypted bytes to a plain TCP backend on 127.0.0.1.
 * The calls go Open, Listen, Start, then Stop. Accept keeps one accept pending and hands a new
 * socket to a Conn, which does the handshake, connects to the backend and then runs Up and Down
 * side by side until Close. Handlers run on the single I/O thread, so Conn state needs no lock; mu
 * guards the peers table, which PeerOf reads from the caller's thread, and the open count.
 */
#include "syncsvr/tls_front.h"

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "core/base/log.h"

namespace syncsvr {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Counted from accept to Close, so connections still in the handshake take a place too.
constexpr size_t kMaxConnections = 4096;
constexpr auto kHandshakeLimit = std::chrono::seconds(10);

std::string AddrText(const tcp::endpoint& ep) {
  auto a = ep.address();
  std::string h = a.to_string();
  // Brackets keep the port separable from the colons of an IPv6 address: "[::1]:443".
  if (a.is_v6()) h = "[" + h + "]";
  return h + ":" + std::to_string(ep.port());
}

}  // namespace

struct TLSFront::Impl : std::enable_shared_from_this<TLSFront::Impl> {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  tcp::endpoint backend;
  std::thread thread;
  bool started = false;

  mutable std::mutex mu;
  std::map<unsigned short, std::string> peers;  // backend-side local port -> client address
  size_t open = 0;

  // Pending handlers hold a shared_ptr to the Conn, so it lives as long as an operation or the
  // timer is outstanding and nothing else has to own it.
  struct Conn : std::enable_shared_from_this<Conn> {
    Conn(Impl& f, tcp::socket s) : front(f), tls(std::move(s), f.tls), plain(f.io), timer(f.io) {}
    Impl& front;
    ssl::stream<tcp::socket> tls;
    tcp::socket plain;
    asio::steady_timer timer;
    std::array<char, 16384> up{}, down{};
    std::string peer;
    unsigned short localPort = 0;
    bool closed = false;

    void Start() {
      error_code ec;
      auto ep = tls.lowest_layer().remote_endpoint(ec);
      peer = ec ? "unknown" : AddrText(ep);
      auto self = shared_from_this();
      timer.expires_after(kHandshakeLimit);
      // The limit spans the handshake and the backend connect; cancelling the timer completes this
      // wait with an error, which is ignored.
      timer.async_wait([self](error_code e) {
        if (!e) self->Close();
      });
      tls.async_handshake(ssl::stream_base::server, [self](error_code e) {
        if (e) return self->Close();
        self->plain.async_connect(self->front.backend, [self](error_code e2) {
          self->timer.cancel();
          if (e2) return self->Close();
          error_code le;
          self->localPort = self->plain.local_endpoint(le).port();
          {
            // The address is entered before the first byte is relayed, so the backend can look it
            // up as soon as it has a request.
            std::lock_guard lk(self->front.mu);
            self->front.peers[self->localPort] = self->peer;
          }
          self->Up();
          self->Down();
        });
      });
    }
    // Client -> service.
    void Up() {
      auto self = shared_from_this();
      tls.async_read_some(asio::buffer(up), [self](error_code e, size_t n) {
        // The client has finished sending: only the sending half towards the backend is shut, so
        // Down can still deliver the rest of the response.
        if (e) {
          error_code ig;
          self->plain.shutdown(tcp::socket::shutdown_send, ig);
          return;
        }
        // The next read starts only after this write completes, because both use the same buffer;
        // a slow receiver thereby slows the sender.
        asio::async_write(self->plain, asio::buffer(self->up.data(), n), [self](error_code e2, size_t) {
          if (e2) return self->Close();
          self->Up();
        });
      });
    }
    // Service -> client.
    void Down() {
      auto self = shared_from_this();
      plain.async_read_some(asio::buffer(down), [self](error_code e, size_t n) {
        if (e) {
          self->tls.async_shutdown([self](error_code) { self->Close(); });
          return;
        }
        asio::async_write(self->tls, asio::buffer(self->down.data(), n), [self](error_code e2, size_t) {
          if (e2) return self->Close();
          self->Down();
        });
      });
    }
    // Several handlers may end up here for one connection; the flag makes sure open is decremented
    // and the entry erased once.
    void Close() {
      if (closed) return;
      closed = true;
      error_code ig;
      timer.cancel();
      tls.lowest_layer().close(ig);
      plain.close(ig);
      std::lock_guard lk(front.mu);
      // Zero means the backend connect never completed, so there is no entry to remove.
      if (localPort) front.peers.erase(localPort);
      --front.open;
    }
  };

  void Accept() {
    auto self = shared_from_this();
    acceptor.async_accept([self](error_code e, tcp::socket s) {
      if (e == asio::error::operation_aborted) return;
      if (!e) {
        bool room;
        {
          std::lock_guard lk(self->mu);
          room = self->open < kMaxConnections;
          if (room) ++self->open;
        }
        // Without room the socket is destroyed when the handler returns, which closes the
        // connection.
        if (room) std::make_shared<Conn>(*self, std::move(s))->Start();
      }
      self->Accept();
    });
  }
};

TLSFront::TLSFront() : impl_(std::make_shared<Impl>()) {}
TLSFront::~TLSFront() { Stop(); }

base::Result<std::unique_ptr<TLSFront>> TLSFront::Open(const std::string& certFile, const std::string& keyFile) {
  std::unique_ptr<TLSFront> f(new TLSFront());
  auto& ctx = f->impl_->tls;
  error_code ec;
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                  ec);
  ctx.use_certificate_chain_file(certFile, ec);
  if (ec) return base::Fail("certificate " + certFile + ": " + ec.message());
  ctx.use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec) return base::Fail("key " + keyFile + ": " + ec.message());
  return f;
}

base::Result<int> TLSFront::Listen(const std::string& host, int port, int backendPort) {
  auto& im = *impl_;
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return base::Fail("listen: bad address " + host);
  // The host must be a literal address, as no name is looked up.
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  const std::string where = "listen tcp " + host + ":" + std::to_string(port);
  im.acceptor.open(ep.protocol(), ec);
  if (!ec) im.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) im.acceptor.bind(ep, ec);
  if (!ec) im.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(base::Error::Sys(where + ": " + ec.message(), ec.value()));
  im.backend = tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(backendPort));
  return static_cast<int>(im.acceptor.local_endpoint().port());
}

void TLSFront::Start() {
  auto im = impl_;
  // An accept must be pending before the thread starts, since run() returns at once when it has no
  // work.
  im->Accept();
  im->started = true;
  im->thread = std::thread([im] { im->io.run(); });
}

void TLSFront::Stop() {
  auto& im = *impl_;
  if (!im.started) return;
  im.started = false;
  asio::post(im.io, [&im] {
    error_code ig;
    im.acceptor.close(ig);
  });
  im.io.stop();
  // After the join no handler is running; calling Stop from a handler would make the thread join
  // itself.
  if (im.thread.joinable()) im.thread.join();
}

std::string TLSFront::PeerOf(const std::string& remoteAddr) const {
  if (!remoteAddr.starts_with("127.0.0.1:")) return remoteAddr;
  int port = std::atoi(remoteAddr.c_str() + 10);
  std::lock_guard lk(impl_->mu);
  auto it = impl_->peers.find(static_cast<unsigned short>(port));
  return it == impl_->peers.end() ? remoteAddr : it->second;
}

}  // namespace syncsvr
