// The host's configuration snapshot that comes with every request, and the
// typed readers of the settings this runtime and its drivers depend on.
//
//   VantoraCfg cfg = VantoraConfigFromContext(ctx);
//   if (cfg.FeatureToggles().IsEnabled("pluginsForceTls13")) ...
//   Result<SQLConfig> sql = cfg.SQL();
//
// Readers never fail on a missing configuration: it behaves as an empty map,
// so each reader answers with its "not set" error or its default.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace vbq::model {

// Host setting names.
inline constexpr std::string_view kFeatureTogglesKey = "VX_INSTANCE_FEATURE_TOGGLES_ENABLE";
inline constexpr std::string_view kAppURLKey = "VX_APP_URL";
inline constexpr std::string_view kConcurrentQueryCountKey = "VX_CONCURRENT_QUERY_COUNT";
inline constexpr std::string_view kSQLMaxOpenConnsDefaultKey = "VX_SQL_MAX_OPEN_CONNS_DEFAULT";
inline constexpr std::string_view kSQLMaxIdleConnsDefaultKey = "VX_SQL_MAX_IDLE_CONNS_DEFAULT";
inline constexpr std::string_view kSQLMaxConnLifetimeSecondsDefaultKey = "VX_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT";
inline constexpr std::string_view kSQLRowLimitKey = "VX_SQL_ROW_LIMIT";
inline constexpr std::string_view kUserFacingDefaultErrorKey = "VX_USER_FACING_DEFAULT_ERROR";
inline constexpr std::string_view kResponseLimitKey = "VX_RESPONSE_LIMIT";
inline constexpr std::string_view kPluginAppClientSecretKey = "VX_PLUGIN_APP_CLIENT_SECRET";
inline constexpr std::string_view kOpenFeatureProviderURLKey = "VX_INSTANCE_OPENFEATURE_PROVIDER_URL";
inline constexpr std::string_view kOpenFeatureProviderTypeKey = "VX_INSTANCE_OPENFEATURE_PROVIDER_TYPE";
inline constexpr std::string_view kOpenFeatureCacheTTLKey = "VX_INSTANCE_OPENFEATURE_CACHE_TTL";
inline constexpr std::string_view kOpenFeatureContextKey = "VX_INSTANCE_OPENFEATURE_CONTEXT";
inline constexpr std::string_view kProxyEnabledKey = "VX_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED";
inline constexpr std::string_view kProxyClientCertKey = "VX_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT";
inline constexpr std::string_view kProxyClientCertValKey = "VX_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT_VAL";
inline constexpr std::string_view kProxyClientKeyKey = "VX_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY";
inline constexpr std::string_view kProxyClientKeyValKey = "VX_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL";
inline constexpr std::string_view kProxyRootCAsKey = "VX_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT";
inline constexpr std::string_view kProxyRootCAsValsKey = "VX_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT_VALS";
inline constexpr std::string_view kProxyAddressKey = "VX_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS";
inline constexpr std::string_view kProxyServerNameKey = "VX_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME";
inline constexpr std::string_view kProxyAllowInsecureKey = "VX_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE";

// The cause of OpenFeature() when the host offers no provider.
extern const Error kOpenFeatureNotConfigured;

// Enabled feature toggles.
class FeatureToggles {
 public:
  FeatureToggles() = default;
  explicit FeatureToggles(std::set<std::string, std::less<>> enabled) : enabled_(std::move(enabled)) {}
  bool IsEnabled(std::string_view name) const { return enabled_.contains(name); }
  const std::set<std::string, std::less<>>& enabled() const { return enabled_; }

 private:
  std::set<std::string, std::less<>> enabled_;
};

struct SQLConfig {
  int64_t row_limit = 0;
  int64_t default_max_open_conns = 0;
  int64_t default_max_idle_conns = 0;
  int64_t default_max_conn_lifetime_seconds = 0;
};

struct OpenFeatureConfig {
  std::string provider_type;
  std::string url;
  std::chrono::nanoseconds cache_ttl{0};
  std::map<std::string, std::string> context_attrs;
};

// Client side of the secure SOCKS proxy. client_key_val is secret: never
// log it or put it into an error.
struct ClientCfg {
  std::string client_cert;                 // file
  std::string client_key;                  // file
  std::vector<std::string> root_cas;       // files
  std::string client_cert_val;             // PEM
  std::string client_key_val;              // PEM
  std::vector<std::string> root_cas_vals;  // PEM each
  std::string proxy_address;
  std::string server_name;
  bool allow_insecure = false;

  bool operator==(const ClientCfg&) const = default;
};

// An immutable snapshot of the host's settings; copies share the map.
class VantoraCfg {
 public:
  // Transparent comparison: lookups by string_view build no key string.
  using Map = std::map<std::string, std::string, std::less<>>;

  VantoraCfg() = default;
  explicit VantoraCfg(Map config);

  // The text of key, empty when missing.
  std::string Get(std::string_view key) const;
  const Map& Config() const;

  // Missing or empty: nothing is enabled. Parts are not trimmed.
  model::FeatureToggles FeatureToggles() const;
  // Whether one toggle is enabled, by the same rule, without building the set.
  bool FeatureToggleEnabled(std::string_view name) const;
  // Falls back to the VX_APP_URL environment variable when the key is missing.
  Result<std::string> AppURL() const;
  Result<int64_t> ConcurrentQueryCount() const;
  // The first missing or malformed of max open, max idle, lifetime, row
  // limit decides the error.
  Result<SQLConfig> SQL() const;
  Result<std::string> UserFacingDefaultError() const;
  // 0 when missing or malformed.
  int64_t ResponseLimit() const;
  // Falls back to the environment variable of the same name when the key
  // is missing. The value is secret.
  Result<std::string> PluginAppClientSecret() const;
  Result<OpenFeatureConfig> OpenFeature() const;
  // Absent unless the proxy switch is exactly "true".
  Result<std::optional<ClientCfg>> Proxy() const;
  // A short fingerprint of the proxy client key (Base64 of the last three
  // bytes of its first PEM block), so that a rotated key changes instance
  // keys; empty when there is no usable key.
  std::string ProxyHash() const;

  bool operator==(const VantoraCfg& other) const { return Config() == other.Config(); }

 private:
  const std::string* Find(std::string_view key) const;

  std::shared_ptr<const Map> config_;
};

// Both absent, or both present with the same keys and texts.
bool Equal(const VantoraCfg* a, const VantoraCfg* b);
// Keys whose presence or text differs; every key of the present one when
// the other is absent. Sorted.
std::vector<std::string> Diff(const VantoraCfg* a, const VantoraCfg* b);

// The configuration stored in ctx, or an empty one.
VantoraCfg VantoraConfigFromContext(const Context& ctx);
Context WithVantoraConfig(const Context& ctx, VantoraCfg cfg);

}  // namespace vbq::model
