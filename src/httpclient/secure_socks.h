// The secure SOCKS proxy: every connection of a data source's client is
// opened through a SOCKS5 proxy reached over TLS 1.3 with a client
// certificate (or plain TCP when the host allows insecure dialing).
#pragma once

#include <memory>
#include <string>

#include "httpclient/options.h"

namespace vbq::httpclient {

// "proxy not enabled"
extern const Error kProxyNotEnabled;

// Opens streams to host:port through the proxy.
class ProxyDialer {
 public:
  virtual ~ProxyDialer() = default;
  // A connected stream socket that carries plain bytes to host:port. The
  // caller owns the descriptor.
  virtual Result<int> Dial(const Context& ctx, const std::string& host, int port) = 0;
  // The same connection offered on a loopback port that accepts one
  // connection and relays it (for clients that insist on connecting a
  // socket themselves). Returns the port.
  virtual Result<uint16_t> DialRelay(const Context& ctx, const std::string& host, int port) = 0;
};

// Fills missing timeouts and the client configuration (from the process
// environment).
ProxyOptions CompleteProxyOptions(ProxyOptions opts);
bool SecureSocksProxyEnabled(const std::optional<ProxyOptions>& opts);
Result<std::shared_ptr<ProxyDialer>> NewSecureSocksProxyContextDialer(const ProxyOptions& opts);
// Routes all dialing of cfg through the proxy.
Error ConfigureSecureSocksHTTPProxy(TransportConfig& cfg, const ProxyOptions& opts);

// The metric code of a dial error ("0" for success).
std::string DialErrorCode(const Error& err);

}  // namespace vbq::httpclient
