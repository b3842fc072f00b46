// TLSFront: HTTPS for the service without touching the HTTP server. It
// accepts TLS connections on the public address, completes the handshake
// (10 s at most), and relays each decrypted connection to the plain HTTP
// server listening on a loopback port of its own, byte for byte in both
// directions, until either side closes.
//
// One I/O thread runs every connection (Asio, asynchronous). PeerOf tells
// the service the real client address of a relayed connection, for the
// login limiter.
#pragma once

#include <memory>
#include <string>

#include "core/base/error.h"

namespace syncsvr {

class TLSFront {
 public:
  // Loads the certificate chain and private key (PEM). TLS 1.2 and later.
  static base::Result<std::unique_ptr<TLSFront>> Open(const std::string& certFile, const std::string& keyFile);
  ~TLSFront();  // Stop()

  // Binds host:port (port 0: chosen by the system); relays to
  // 127.0.0.1:backendPort. Returns the bound port.
  base::Result<int> Listen(const std::string& host, int port, int backendPort);
  void Start();
  // Closes the listener and every connection; waits for the I/O thread.
  void Stop();

  // The client address ("ip:port") behind a relayed connection whose
  // address at the HTTP server is remoteAddr; remoteAddr itself otherwise.
  std::string PeerOf(const std::string& remoteAddr) const;

 private:
  struct Impl;
  TLSFront();
  std::shared_ptr<Impl> impl_;
};

}  // namespace syncsvr
