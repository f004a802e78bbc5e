// A local relay that carries a gRPC channel's connections through a data
// source's SOCKS proxy: gRPC connects to a Unix socket in a directory only
// this user can enter, and every accepted connection is dialed through the
// proxy to one fixed host:port. TLS, when the channel uses it, runs end to
// end between gRPC and that host; the relay moves bytes only.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "httpclient/secure_socks.h"

namespace vbq::bigquery::storage {

class ProxyRelay {
 public:
  // Relays at most max_connections at once; one more is closed on accept
  // (gRPC connects again after its back-off).
  static Result<std::shared_ptr<ProxyRelay>> Start(std::shared_ptr<httpclient::ProxyDialer> dialer,
                                                   std::string host, int port, int max_connections = 16);
  // Stops accepting, ends every relayed connection and joins its thread.
  ~ProxyRelay();
  ProxyRelay(const ProxyRelay&) = delete;
  ProxyRelay& operator=(const ProxyRelay&) = delete;

  // The gRPC target: unix:/path.
  std::string Target() const;

  struct State;
  explicit ProxyRelay(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vbq::bigquery::storage
