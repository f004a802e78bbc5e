// Options of outgoing HTTP clients and the types they refer to.
//
// Secret-bearing members (passwords, private keys, secure header values)
// are never logged and never copied into error texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "httpclient/request.h"
#include "model/host_config.h"

namespace vbq::httpclient {

using Seconds = std::chrono::seconds;

struct TimeoutOptions {
  Seconds timeout{30};  // whole request
  Seconds dial_timeout{10};
  Seconds keep_alive{30};
  Seconds tls_handshake_timeout{10};
  Seconds expect_continue_timeout{1};
  int64_t max_conns_per_host = 0;  // 0: unlimited
  int64_t max_idle_conns = 100;
  int64_t max_idle_conns_per_host = 100;
  Seconds idle_conn_timeout{90};
};
inline constexpr TimeoutOptions kDefaultTimeoutOptions{};

struct BasicAuthOptions {
  std::string user;
  std::string password;
};

// TLS version numbers as on the wire: 0x0301 (1.0) … 0x0304 (1.3).
inline constexpr uint16_t kTLS12 = 0x0303;
inline constexpr uint16_t kTLS13 = 0x0304;

struct TLSOptions {
  std::string ca_certificate;      // PEM
  std::string client_certificate;  // PEM
  std::string client_key;          // PEM, secret
  bool insecure_skip_verify = false;
  std::string server_name;
  uint16_t min_version = 0;  // 0: library default
  uint16_t max_version = 0;
};

// Carried for middleware that signs requests; nothing here uses it.
struct SigV4Config {
  std::string auth_type;
  std::string profile;
  std::string service;
  std::string access_key;
  std::string secret_key;
  std::string session_token;
  std::string assume_role_arn;
  std::string external_id;
  std::string region;
};

// The secure SOCKS proxy of a data source.
struct ProxyAuthOptions {
  std::string username;
  std::string password;  // secret
};
struct ProxyTimeoutOptions {
  Seconds timeout{30};
  Seconds keep_alive{30};
};
struct ProxyOptions {
  bool enabled = false;
  std::string datasource_name;
  std::string datasource_type;
  std::optional<ProxyAuthOptions> auth;
  std::optional<ProxyTimeoutOptions> timeouts;
  std::optional<model::ClientCfg> client_cfg;
};

// The TLS configuration the transport uses (validated by GetTLSConfig).
struct TLSConfig {
  bool insecure_skip_verify = false;
  std::string server_name;
  std::string root_cas_pem;     // empty: the system roots
  std::string client_cert_pem;  // empty: no client certificate
  std::string client_key_pem;   // secret
  uint16_t min_version = 0;
  uint16_t max_version = 0;
};

class ProxyDialer;

// Everything the transport is built from; ConfigureTransport may edit it.
struct TransportConfig {
  TLSConfig tls;
  bool proxy_from_environment = true;
  std::chrono::milliseconds dial_timeout{30000};
  std::chrono::milliseconds keep_alive{30000};
  std::chrono::milliseconds response_header_timeout{0};  // 0: none
  std::chrono::milliseconds tls_handshake_timeout{10000};
  std::chrono::milliseconds expect_continue_timeout{1000};
  int64_t max_conns_per_host = 0;
  int64_t max_idle_conns = 100;
  int64_t max_idle_conns_per_host = 0;
  std::chrono::milliseconds idle_conn_timeout{90000};
  bool force_attempt_http2 = true;
  // When set, every connection is opened through it (secure SOCKS proxy).
  std::shared_ptr<ProxyDialer> dialer;
};

struct Options;
class Client;

// One element of the outgoing middleware chain.
class Middleware {
 public:
  virtual ~Middleware() = default;
  virtual RequestSender CreateMiddleware(const Options& opts, RequestSender next) const = 0;
  // Empty for unnamed middleware.
  virtual std::string_view MiddlewareName() const { return {}; }
};
using MiddlewarePtr = std::shared_ptr<const Middleware>;
using MiddlewareFunc = std::function<RequestSender(const Options&, RequestSender)>;

// A named middleware made from a function.
MiddlewarePtr NamedMiddleware(std::string name, MiddlewareFunc fn);
// An unnamed middleware made from a function.
MiddlewarePtr UnnamedMiddleware(MiddlewareFunc fn);

struct Options {
  std::optional<TimeoutOptions> timeouts;
  std::optional<BasicAuthOptions> basic_auth;
  std::optional<TLSOptions> tls;
  std::optional<SigV4Config> sigv4;
  std::optional<ProxyOptions> proxy_options;
  HTTPHeader header;
  std::map<std::string, json::Json> custom_options;
  std::map<std::string, std::string> labels;
  std::vector<MiddlewarePtr> middlewares;  // empty: the default list
  std::function<std::vector<MiddlewarePtr>(const Options&, std::vector<MiddlewarePtr>)> configure_middleware;
  std::function<void(const Options&, Client&)> configure_client;
  std::function<void(const Options&, TransportConfig&)> configure_transport;
  std::function<void(const Options&, TLSConfig&)> configure_tls_config;
  bool forward_http_headers = false;
};

// Options from a data source instance's settings and the host
// configuration in ctx.
Result<Options> HTTPClientOptions(const Context& ctx, const model::DataSourceInstanceSettings& settings);

}  // namespace vbq::httpclient
