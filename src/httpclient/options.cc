/*
 * Turns a data source's stored settings into the Options used to build its outgoing HTTP client.
 * HTTPClientOptions parses the JSON settings once, then the small readers in the anonymous
 * namespace pull typed members out of it. Each reader falls back to a default or an empty value
 * instead of failing, and secrets come only from the decrypted secure map. Only unparsable JSON or
 * a failing proxy lookup in the host configuration makes the call fail.
 */
#include "httpclient/options.h"

#include <fmt/format.h>

#include <cmath>

#include "base/result.h"
#include "model/host_config.h"

namespace vbq::httpclient {
namespace {

using json::Json;

// Reads whole seconds; a missing member or one of another type keeps def.
Seconds SecondsOr(const Json& obj, std::string_view key, Seconds def) {
  const Json* v = json::Find(obj, key);
  if (v == nullptr || !v->is_number()) return def;
  double d = v->get<double>();
  // Fractions are truncated toward zero, so 2.9 gives 2 s and -1.5 gives -1 s; NaN, infinities and
  // magnitudes above 1e12 keep def so the cast cannot overflow.
  if (!std::isfinite(d) || std::abs(d) > 1e12) return def;
  return Seconds(static_cast<int64_t>(std::trunc(d)));
}

int64_t IntOr(const Json& obj, std::string_view key, int64_t def) {
  const Json* v = json::Find(obj, key);
  if (v == nullptr || !v->is_number()) return def;
  double d = v->get<double>();
  // Integer JSON values are taken exactly and fractional ones truncated, so 7.8 gives 7; the 9e18
  // bound stays below the int64 maximum of about 9.22e18, and anything larger keeps def.
  if (!std::isfinite(d) || std::abs(d) > 9e18) return def;
  return v->is_number_integer() ? v->get<int64_t>() : static_cast<int64_t>(std::trunc(d));
}

bool BoolOf(const Json& obj, std::string_view key) {
  const Json* v = json::Find(obj, key);
  // Only a JSON true counts; the string "true" or the number 1 reads as false.
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::string TextOf(const Json& obj, std::string_view key) {
  const Json* v = json::Find(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::string SecureOf(const std::map<std::string, std::string>& secure, const std::string& key) {
  auto it = secure.find(key);
  // A missing secret becomes an empty string rather than an error.
  return it == secure.end() ? std::string() : it->second;
}

}  // namespace

Result<Options> HTTPClientOptions(const Context& ctx, const model::DataSourceInstanceSettings& s) {
  Json data = Json::object();
  // Empty settings text is treated as an empty object; text that fails to parse fails the whole
  // call.
  if (!s.json_data.empty()) {
    VBQ_ASSIGN_OR_RETURN(auto parsed, json::Parse(s.json_data));
    data = std::move(parsed);
  }
  // Members are only read from an object; any other JSON leaves defaults.
  const Json empty = Json::object();
  const Json& obj = data.is_object() ? data : empty;
  const auto& secure = s.decrypted_secure_json_data;

  Options opts;
  TimeoutOptions t;
  t.timeout = SecondsOr(obj, "timeout", t.timeout);
  t.dial_timeout = SecondsOr(obj, "dialTimeout", t.dial_timeout);
  t.keep_alive = SecondsOr(obj, "httpKeepAlive", t.keep_alive);
  t.tls_handshake_timeout = SecondsOr(obj, "httpTLSHandshakeTimeout", t.tls_handshake_timeout);
  t.expect_continue_timeout = SecondsOr(obj, "httpExpectContinueTimeout", t.expect_continue_timeout);
  t.idle_conn_timeout = SecondsOr(obj, "httpIdleConnTimeout", t.idle_conn_timeout);
  t.max_conns_per_host = IntOr(obj, "httpMaxConnsPerHost", t.max_conns_per_host);
  t.max_idle_conns = IntOr(obj, "httpMaxIdleConns", t.max_idle_conns);
  t.max_idle_conns_per_host = IntOr(obj, "httpMaxIdleConnsPerHost", t.max_idle_conns_per_host);
  opts.timeouts = t;

  // The explicit basic-auth flag wins; otherwise a non-empty user is paired with the "password"
  // secret.
  if (s.basic_auth_enabled) {
    opts.basic_auth = BasicAuthOptions{s.basic_auth_user, SecureOf(secure, "basicAuthPassword")};
  } else if (!s.user.empty()) {
    opts.basic_auth = BasicAuthOptions{s.user, SecureOf(secure, "password")};
  }

  bool tls_auth = BoolOf(obj, "tlsAuth");
  bool tls_ca = BoolOf(obj, "tlsAuthWithCACert");
  bool tls_skip = BoolOf(obj, "tlsSkipVerify");
  // Skip-verify alone yields TLSOptions carrying only that flag; the server name and certificates
  // are read only when client or CA auth is on.
  if (tls_auth || tls_ca || tls_skip) {
    TLSOptions tls;
    tls.insecure_skip_verify = tls_skip;
    if (tls_auth || tls_ca) {
      tls.server_name = TextOf(obj, "serverName");
      tls.ca_certificate = SecureOf(secure, "tlsCACert");
      tls.client_certificate = SecureOf(secure, "tlsClientCert");
      tls.client_key = SecureOf(secure, "tlsClientKey");
    }
    opts.tls = std::move(tls);
  }

  if (BoolOf(obj, "sigV4Auth")) {
    SigV4Config v;
    v.region = TextOf(obj, "sigV4Region");
    v.assume_role_arn = TextOf(obj, "sigV4AssumeRoleArn");
    v.auth_type = TextOf(obj, "sigV4AuthType");
    v.external_id = TextOf(obj, "sigV4ExternalId");
    v.profile = TextOf(obj, "sigV4Profile");
    v.access_key = SecureOf(secure, "sigV4AccessKey");
    v.secret_key = SecureOf(secure, "sigV4SecretKey");
    v.session_token = SecureOf(secure, "sigV4SessionToken");
    opts.sigv4 = std::move(v);
  }

  // Headers are numbered from 1 and the scan stops at the first missing name, so with names 1 and
  // 3 only header 1 is read. A non-string name is skipped but the scan goes on, and a name without
  // a secure value adds nothing.
  for (int n = 1;; ++n) {
    const Json* name = json::Find(obj, fmt::format("httpHeaderName{}", n));
    if (name == nullptr) break;
    if (!name->is_string()) continue;
    auto value = secure.find(fmt::format("httpHeaderValue{}", n));
    if (value != secure.end()) AddHeader(opts.header, name->get<std::string>(), value->second);
  }

  opts.labels = {{"datasource_name", s.name}, {"datasource_uid", s.uid}, {"datasource_type", s.type}};
  // The raw settings, even when they are not an object, and the whole secure map are passed on
  // unchanged.
  opts.custom_options["vantoraData"] = data;
  opts.custom_options["vantoraSecureData"] = Json(secure);

  model::VantoraCfg cfg = model::VantoraConfigFromContext(ctx);
  // The toggle pins both TLS bounds to 1.3, creating TLS options when the settings had none.
  if (cfg.FeatureToggleEnabled("pluginsForceTls13")) {
    if (!opts.tls) opts.tls = TLSOptions{};
    opts.tls->min_version = kTLS13;
    opts.tls->max_version = kTLS13;
  }

  // Evaluated for every data source, so an error here fails the call even when the proxy is off.
  VBQ_ASSIGN_OR_RETURN(auto client_cfg, cfg.Proxy());
  if (BoolOf(obj, "enableSecureSocksProxy")) {
    ProxyOptions p;
    p.enabled = true;
    p.datasource_name = s.name;
    p.datasource_type = s.type;
    std::string user = TextOf(obj, "secureSocksProxyUsername");
    // The proxy username falls back to the data source uid; the proxy keep-alive is read from
    // "keepAlive", not "httpKeepAlive".
    p.auth = ProxyAuthOptions{user.empty() ? s.uid : user, SecureOf(secure, "secureSocksProxyPassword")};
    p.timeouts = ProxyTimeoutOptions{SecondsOr(obj, "timeout", Seconds(30)), SecondsOr(obj, "keepAlive", Seconds(30))};
    p.client_cfg = client_cfg;
    opts.proxy_options = std::move(p);
  }
  return opts;
}

}  // namespace vbq::httpclient
