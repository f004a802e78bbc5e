/*
 * Builds outgoing HTTP clients. CompleteOptions fills in defaults, and GetTransport builds the TLS
 * configuration from the completed options. It then maps the timeout options onto a
 * TransportConfig, applies the caller's hooks in a fixed order (TLS, transport, middleware list),
 * optionally sets up the secure SOCKS proxy, and wraps the transport in the middleware chain. New
 * puts that sender into a Client and runs configure_client last, so that hook can wrap the
 * finished chain.
 */
#include "httpclient/client.h"

#include "base/result.h"
#include "httpclient/middleware.h"
#include "httpclient/secure_socks.h"

namespace vbq::httpclient {

Result<TLSConfig> BuildTLSConfig(const Options& opts);  // transport.cc

Options CompleteOptions(Options opts) {
  // Later code dereferences opts.timeouts without checking it, so every entry point runs this
  // completion first.
  if (!opts.timeouts) opts.timeouts = kDefaultTimeoutOptions;
  if (opts.middlewares.empty()) opts.middlewares = DefaultMiddlewares();
  return opts;
}

Result<TLSConfig> GetTLSConfig(const Options& in) {
  // The same hook that GetTransport applies is applied here, so the returned configuration matches
  // the one a transport would use.
  Options opts = CompleteOptions(in);
  auto cfg = BuildTLSConfig(opts);
  if (!cfg) return cfg;
  if (opts.configure_tls_config) opts.configure_tls_config(opts, *cfg);
  return cfg;
}

namespace {

// duration_cast truncates, so any part of a timeout below one millisecond is dropped.
std::chrono::milliseconds Ms(Seconds s) { return std::chrono::duration_cast<std::chrono::milliseconds>(s); }

}  // namespace

Result<RequestSender> GetTransport(const Options& in) {
  Options opts = CompleteOptions(in);
  VBQ_ASSIGN_OR_RETURN(auto tls, BuildTLSConfig(opts));
  if (opts.configure_tls_config) opts.configure_tls_config(opts, tls);

  const TimeoutOptions& t = *opts.timeouts;
  TransportConfig cfg;
  cfg.tls = std::move(tls);
  cfg.proxy_from_environment = true;
  cfg.dial_timeout = Ms(t.dial_timeout);
  cfg.keep_alive = Ms(t.keep_alive);
  // The overall timeout bounds the wait for response headers; the same value becomes the Client's
  // timeout in New.
  cfg.response_header_timeout = Ms(t.timeout);
  cfg.tls_handshake_timeout = Ms(t.tls_handshake_timeout);
  cfg.expect_continue_timeout = Ms(t.expect_continue_timeout);
  cfg.max_conns_per_host = t.max_conns_per_host;
  cfg.max_idle_conns = t.max_idle_conns;
  cfg.max_idle_conns_per_host = t.max_idle_conns_per_host;
  cfg.idle_conn_timeout = Ms(t.idle_conn_timeout);
  // configure_transport sees the configuration before any proxy settings are added below, and the
  // list returned by configure_middleware replaces the completed list.
  if (opts.configure_transport) opts.configure_transport(opts, cfg);
  if (opts.configure_middleware) opts.middlewares = opts.configure_middleware(opts, opts.middlewares);

  // The proxy is set up only when it is enabled and the completed proxy options carry a client
  // configuration; otherwise the transport connects directly.
  if (opts.proxy_options && opts.proxy_options->enabled) {
    ProxyOptions p = CompleteProxyOptions(*opts.proxy_options);
    if (p.client_cfg) {
      VBQ_RETURN_IF_ERROR(ConfigureSecureSocksHTTPProxy(cfg, p));
    }
  }

  auto transport = NewTransport(std::move(cfg));
  if (!transport) return transport;
  return BuildChain(opts, opts.middlewares, std::move(*transport));
}

Result<RequestSender> GetTransport() { return GetTransport(Options{}); }

Result<std::shared_ptr<Client>> New(const Options& in) {
  Options opts = CompleteOptions(in);
  // GetTransport completes the options again; this changes nothing because the defaults are
  // already filled in.
  VBQ_ASSIGN_OR_RETURN(auto sender, GetTransport(opts));
  auto client = std::make_shared<Client>(std::move(sender), opts.timeouts->timeout);
  if (opts.configure_client) opts.configure_client(opts, *client);
  return client;
}

Result<std::shared_ptr<Client>> New(const std::vector<Options>& opts) {
  // An empty vector gives a client with all defaults.
  if (opts.size() > 1) return Failf("only an empty or one Options is valid as argument");
  return New(opts.empty() ? Options{} : opts.front());
}

Result<Response> Client::Get(const Context& ctx, std::string url) const {
  Request req{.ctx = ctx, .url = std::move(url)};
  return Do(req);
}

}  // namespace vbq::httpclient
