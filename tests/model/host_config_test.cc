#include "model/host_config.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "base/logger.h"

namespace vbq::model {
namespace {

using Map = VantoraCfg::Map;

// "ok:<value>" or "err:<message>", so one table column holds both outcomes.
template <typename T>
std::string Outcome(const Result<T>& r) {
  if (!r) return "err:" + r.error().str();
  return "ok:" + fmt::format("{}", *r);
}

TEST(HostConfigTest, SQLReadsKeysInOrderAndFirstFailureWins) {
  const Map full = {{"VX_SQL_MAX_OPEN_CONNS_DEFAULT", "10"},
                    {"VX_SQL_MAX_IDLE_CONNS_DEFAULT", "+2"},
                    {"VX_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT", "-1"},
                    {"VX_SQL_ROW_LIMIT", "9223372036854775807"}};
  auto with = [&](std::string_view key, const char* value) {
    Map m = full;
    if (value == nullptr) {
      m.erase(std::string(key));
    } else {
      m[std::string(key)] = value;
    }
    return m;
  };
  struct Case {
    const char* name;
    Map config;
    std::string want_error;
  };
  const Case cases[] = {
      {"empty", {}, "SQLDatasourceMaxOpenConnsDefault not set in config"},
      {"open missing", with(kSQLMaxOpenConnsDefaultKey, nullptr), "SQLDatasourceMaxOpenConnsDefault not set in config"},
      {"open malformed", with(kSQLMaxOpenConnsDefaultKey, "ten"),
       "SQLDatasourceMaxOpenConnsDefault config value is not a valid integer"},
      {"open empty", with(kSQLMaxOpenConnsDefaultKey, ""),
       "SQLDatasourceMaxOpenConnsDefault config value is not a valid integer"},
      {"idle missing", with(kSQLMaxIdleConnsDefaultKey, nullptr), "SQLDatasourceMaxIdleConnsDefault not set in config"},
      {"idle leading space", with(kSQLMaxIdleConnsDefaultKey, " 2"),
       "SQLDatasourceMaxIdleConnsDefault config value is not a valid integer"},
      {"idle sign only", with(kSQLMaxIdleConnsDefaultKey, "-"),
       "SQLDatasourceMaxIdleConnsDefault config value is not a valid integer"},
      {"lifetime missing", with(kSQLMaxConnLifetimeSecondsDefaultKey, nullptr),
       "SQLDatasourceMaxConnLifetimeDefault not set in config"},
      {"lifetime with unit", with(kSQLMaxConnLifetimeSecondsDefaultKey, "60s"),
       "SQLDatasourceMaxConnLifetimeDefault config value is not a valid integer"},
      {"row limit missing", with(kSQLRowLimitKey, nullptr), "RowLimit not set in config"},
      {"row limit exponent", with(kSQLRowLimitKey, "1e3"), "RowLimit in config is not a valid integer"},
      {"row limit overflow", with(kSQLRowLimitKey, "9223372036854775808"), "RowLimit in config is not a valid integer"},
      {"double sign", with(kSQLRowLimitKey, "+-1"), "RowLimit in config is not a valid integer"},
      {"earlier key wins",
       [&] {
         Map m = with(kSQLMaxOpenConnsDefaultKey, "x");
         m.erase("VX_SQL_MAX_IDLE_CONNS_DEFAULT");
         return m;
       }(),
       "SQLDatasourceMaxOpenConnsDefault config value is not a valid integer"},
  };
  for (const Case& c : cases) {
    Result<SQLConfig> r = VantoraCfg(c.config).SQL();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().str(), c.want_error) << c.name;
  }

  Result<SQLConfig> ok = VantoraCfg(full).SQL();
  ASSERT_TRUE(ok) << ok.error().str();
  EXPECT_EQ(ok->default_max_open_conns, 10);
  EXPECT_EQ(ok->default_max_idle_conns, 2);
  EXPECT_EQ(ok->default_max_conn_lifetime_seconds, -1);
  EXPECT_EQ(ok->row_limit, INT64_MAX);
}

TEST(HostConfigTest, ScalarReaders) {
  struct Case {
    Map config;
    std::function<std::string(const VantoraCfg&)> read;
    std::string want;
  };
  auto count = [](const VantoraCfg& c) { return Outcome(c.ConcurrentQueryCount()); };
  auto limit = [](const VantoraCfg& c) { return std::to_string(c.ResponseLimit()); };
  auto user_error = [](const VantoraCfg& c) { return Outcome(c.UserFacingDefaultError()); };
  const Case cases[] = {
      {{}, count, "err:ConcurrentQueryCount not set in config"},
      {{{"VX_CONCURRENT_QUERY_COUNT", ""}}, count, "err:ConcurrentQueryCount cannot be converted to integer"},
      {{{"VX_CONCURRENT_QUERY_COUNT", "4 "}}, count, "err:ConcurrentQueryCount cannot be converted to integer"},
      {{{"VX_CONCURRENT_QUERY_COUNT", "+4"}}, count, "ok:4"},
      {{{"VX_CONCURRENT_QUERY_COUNT", "-3"}}, count, "ok:-3"},
      {{}, limit, "0"},
      {{{"VX_RESPONSE_LIMIT", "10MB"}}, limit, "0"},
      {{{"VX_RESPONSE_LIMIT", "0x10"}}, limit, "0"},
      {{{"VX_RESPONSE_LIMIT", "99999999999999999999"}}, limit, "0"},
      {{{"VX_RESPONSE_LIMIT", "1048576"}}, limit, "1048576"},
      {{{"VX_RESPONSE_LIMIT", "-5"}}, limit, "-5"},
      {{}, user_error, "err:UserFacingDefaultError not set in config"},
      {{{"VX_USER_FACING_DEFAULT_ERROR", ""}}, user_error, "ok:"},
      {{{"VX_USER_FACING_DEFAULT_ERROR", "Please contact support"}}, user_error, "ok:Please contact support"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.read(VantoraCfg(c.config)), c.want) << fmt::format("{}", c.config);
  }
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HostConfigTest, AppURLAndClientSecretFallBackToEnvironmentOnlyWhenKeyMissing) {
  struct Reader {
    std::string_view key;
    std::function<Result<std::string>(const VantoraCfg&)> read;
    std::string not_set;
  };
  const Reader readers[] = {
      {kAppURLKey, [](const VantoraCfg& c) { return c.AppURL(); },
       "app URL not set in config. A more recent version of Vantora may be required"},
      {kPluginAppClientSecretKey, [](const VantoraCfg& c) { return c.PluginAppClientSecret(); },
       "PluginAppClientSecret not set in config"},
  };
  struct Case {
    const char* config;  // nullptr: key missing
    const char* env;     // nullptr: variable unset
    std::string want;
  };
  const Case cases[] = {
      {"from-config", "from-env", "ok:from-config"}, {"", "from-env", "ok:"},  // present but empty still wins
      {nullptr, "from-env", "ok:from-env"},          {nullptr, "", "not set"}, {nullptr, nullptr, "not set"},
  };
  for (const Reader& r : readers) {
    const std::string key(r.key);
    for (const Case& c : cases) {
      ScopedEnv env(key.c_str(), c.env);
      Map m;
      if (c.config != nullptr) m[key] = c.config;
      const std::string want = c.want == "not set" ? "err:" + r.not_set : c.want;
      EXPECT_EQ(Outcome(r.read(VantoraCfg(m))), want)
          << key << " config=" << (c.config ? c.config : "<missing>") << " env=" << (c.env ? c.env : "<unset>");
    }
  }
}

TEST(HostConfigTest, FeatureTogglesSplitAtCommasWithoutTrimming) {
  const VantoraCfg cfg(Map{{"VX_INSTANCE_FEATURE_TOGGLES_ENABLE", "a, b"}});
  const FeatureToggles toggles = cfg.FeatureToggles();
  EXPECT_TRUE(toggles.IsEnabled("a"));
  EXPECT_FALSE(toggles.IsEnabled("b"));
  EXPECT_TRUE(toggles.IsEnabled(" b"));
  // The single-toggle check follows the same rule.
  EXPECT_TRUE(cfg.FeatureToggleEnabled("a"));
  EXPECT_FALSE(cfg.FeatureToggleEnabled("b"));
  EXPECT_TRUE(cfg.FeatureToggleEnabled(" b"));
  EXPECT_FALSE(VantoraCfg().FeatureToggleEnabled(""));

  for (const Map& m : {Map{}, Map{{"VX_INSTANCE_FEATURE_TOGGLES_ENABLE", ""}}}) {
    const FeatureToggles none = VantoraCfg(m).FeatureToggles();
    EXPECT_TRUE(none.enabled().empty());
    EXPECT_FALSE(none.IsEnabled(""));
  }
}

TEST(HostConfigTest, OpenFeatureErrors) {
  const Map base = {{"VX_INSTANCE_OPENFEATURE_PROVIDER_URL", "http://127.0.0.1:8080"},
                    {"VX_INSTANCE_OPENFEATURE_PROVIDER_TYPE", "static"}};
  auto with = [&](std::string_view key, std::string value) {
    Map m = base;
    m[std::string(key)] = std::move(value);
    return m;
  };
  const std::string ttl_prefix = "parsing VX_INSTANCE_OPENFEATURE_CACHE_TTL, value ";
  const std::string ctx_prefix =
      "parsing VX_INSTANCE_OPENFEATURE_CONTEXT, value must be a JSON object of string attributes: ";
  struct Case {
    Map config;
    std::string want;  // a prefix when it ends in ": "
  };
  const Case cases[] = {
      {{},
       "OpenFeature provider discovery not configured: VX_INSTANCE_OPENFEATURE_PROVIDER_URL is empty or not set. "
       "A more recent version of Vantora may be required"},
      {with(kOpenFeatureProviderURLKey, ""),
       "OpenFeature provider discovery not configured: VX_INSTANCE_OPENFEATURE_PROVIDER_URL is empty or not set. "
       "A more recent version of Vantora may be required"},
      {with(kOpenFeatureProviderTypeKey, ""),
       "VX_INSTANCE_OPENFEATURE_PROVIDER_TYPE is empty or not set although VX_INSTANCE_OPENFEATURE_PROVIDER_URL is "
       "set"},
      {with(kOpenFeatureCacheTTLKey, "5m"),
       ttl_prefix + "must be an integer number of seconds: parsing \"5m\": invalid syntax"},
      {with(kOpenFeatureCacheTTLKey, "99999999999999999999"),
       ttl_prefix + "must be an integer number of seconds: parsing \"99999999999999999999\": value out of range"},
      {with(kOpenFeatureCacheTTLKey, "-1"), ttl_prefix + "must be a non-negative integer number of seconds"},
      {with(kOpenFeatureCacheTTLKey, "9223372037"), ttl_prefix + "9223372037 seconds does not fit in a time.Duration"},
      {with(kOpenFeatureContextKey, "{"), ctx_prefix},
      {with(kOpenFeatureContextKey, "[\"a\"]"), ctx_prefix},
      {with(kOpenFeatureContextKey, R"({"a":1})"), ctx_prefix},
  };
  for (const Case& c : cases) {
    Result<OpenFeatureConfig> r = VantoraCfg(c.config).OpenFeature();
    ASSERT_FALSE(r) << c.want;
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(r.error().str().starts_with(c.want)) << r.error().str();
      EXPECT_GT(r.error().str().size(), c.want.size()) << "cause text missing";
    } else {
      EXPECT_EQ(r.error().str(), c.want);
    }
  }
  // The sentinel stays recognisable through the wrapping.
  EXPECT_TRUE(Is(VantoraCfg().OpenFeature().error(), kOpenFeatureNotConfigured));
  EXPECT_FALSE(Is(VantoraCfg(with(kOpenFeatureProviderTypeKey, "")).OpenFeature().error(), kOpenFeatureNotConfigured));
}

TEST(HostConfigTest, OpenFeatureResult) {
  Map m = {{"VX_INSTANCE_OPENFEATURE_PROVIDER_URL", "http://127.0.0.1:8080"},
           {"VX_INSTANCE_OPENFEATURE_PROVIDER_TYPE", "ofrep"}};
  Result<OpenFeatureConfig> r = VantoraCfg(m).OpenFeature();
  ASSERT_TRUE(r) << r.error().str();
  EXPECT_EQ(r->cache_ttl, std::chrono::nanoseconds(0));
  EXPECT_TRUE(r->context_attrs.empty());

  m["VX_INSTANCE_OPENFEATURE_CACHE_TTL"] = "9223372036";  // the largest count that fits
  m["VX_INSTANCE_OPENFEATURE_CONTEXT"] = R"({"tier":"gold","region":"eu"})";
  r = VantoraCfg(m).OpenFeature();
  ASSERT_TRUE(r) << r.error().str();
  EXPECT_EQ(r->provider_type, "ofrep");
  EXPECT_EQ(r->url, "http://127.0.0.1:8080");
  EXPECT_EQ(r->cache_ttl, std::chrono::seconds(9223372036));
  EXPECT_EQ(r->context_attrs, (std::map<std::string, std::string>{{"region", "eu"}, {"tier", "gold"}}));
}

TEST(HostConfigTest, ProxyOnlyWithExactTrue) {
  for (const char* enabled : {"True", "TRUE", "1", "t", ""}) {
    Result<std::optional<ClientCfg>> r = VantoraCfg({{"VX_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", enabled},
                                                     {"VX_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "bad"}})
                                             .Proxy();
    ASSERT_TRUE(r) << enabled;  // off: allow-insecure is not even read
    EXPECT_FALSE(r->has_value()) << enabled;
  }
  Result<std::optional<ClientCfg>> none = VantoraCfg().Proxy();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(HostConfigTest, ProxyAllowInsecureIsABoolean) {
  struct Case {
    const char* value;  // nullptr: missing
    std::string want;
  };
  const std::string bad = "err:parsing VX_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE, value must be a boolean: ";
  const Case cases[] = {
      {nullptr, "ok:false"},
      {"1", "ok:true"},
      {"t", "ok:true"},
      {"T", "ok:true"},
      {"TRUE", "ok:true"},
      {"true", "ok:true"},
      {"True", "ok:true"},
      {"0", "ok:false"},
      {"f", "ok:false"},
      {"F", "ok:false"},
      {"FALSE", "ok:false"},
      {"false", "ok:false"},
      {"False", "ok:false"},
      {"yes", bad + "parsing \"yes\": invalid syntax"},
      {"tRUE", bad + "parsing \"tRUE\": invalid syntax"},
      {"", bad + "parsing \"\": invalid syntax"},
  };
  for (const Case& c : cases) {
    Map m = {{"VX_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"}};
    if (c.value != nullptr) m["VX_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE"] = c.value;
    Result<std::optional<ClientCfg>> r = VantoraCfg(m).Proxy();
    const std::string got = r ? fmt::format("ok:{}", (*r)->allow_insecure) : "err:" + r.error().str();
    EXPECT_EQ(got, c.want) << (c.value ? c.value : "<missing>");
  }
}

TEST(HostConfigTest, ProxyClientConfiguration) {
  const Map config = {
      {"VX_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
      {"VX_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT", "/c.pem"},
      {"VX_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT_VAL", "CERT"},
      {"VX_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY", "/k.pem"},
      {"VX_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL", "KEY"},
      {"VX_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT", "/a.pem  /b.pem"},
      {"VX_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT_VALS", "A, B"},
      {"VX_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", "127.0.0.1:1080"},
      {"VX_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME", "proxy.local"},
      {"VX_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "T"},
  };
  Result<std::optional<ClientCfg>> r = VantoraCfg(config).Proxy();
  ASSERT_TRUE(r && r->has_value());
  ClientCfg want;
  want.client_cert = "/c.pem";
  want.client_cert_val = "CERT";
  want.client_key = "/k.pem";
  want.client_key_val = "KEY";
  want.root_cas = {"/a.pem", "", "/b.pem"};  // single spaces separate
  want.root_cas_vals = {"A", " B"};
  want.proxy_address = "127.0.0.1:1080";
  want.server_name = "proxy.local";
  want.allow_insecure = true;
  EXPECT_EQ(**r, want);

  // Missing root lists: the file list is the split of empty text, the PEM list is empty.
  r = VantoraCfg(Map{{"VX_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"}}).Proxy();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->root_cas, std::vector<std::string>{""});
  EXPECT_TRUE((*r)->root_cas_vals.empty());
}

// Points the process logger's descriptor at a temporary file.
class LogCapture {
 public:
  LogCapture() : fd_(log::CapturedStderr()), saved_(::dup(fd_)), file_(std::tmpfile()) { ::dup2(::fileno(file_), fd_); }
  ~LogCapture() {
    ::dup2(saved_, fd_);
    ::close(saved_);
    std::fclose(file_);
  }
  std::string Take() {
    std::string out;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    std::rewind(file_);
    [[maybe_unused]] int rc = ::ftruncate(::fileno(file_), 0);
    return out;
  }

 private:
  int fd_;
  int saved_;
  FILE* file_;
};

std::string Base64Of3(const unsigned char* p) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const unsigned v = (unsigned{p[0]} << 16) | (unsigned{p[1]} << 8) | p[2];
  return {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
}

// A fresh P-256 key as PKCS#8 PEM, and the fingerprint computed from its DER.
std::pair<std::string, std::string> GeneratedKey() {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EXPECT_NE(pkey, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  EXPECT_EQ(PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* pem_data = nullptr;
  long pem_len = BIO_get_mem_data(bio, &pem_data);
  std::string pem(pem_data, static_cast<size_t>(pem_len));
  BIO_free(bio);

  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pkey);
  unsigned char* der = nullptr;
  int der_len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  EXPECT_GT(der_len, 3);
  std::string want = Base64Of3(der + der_len - 3);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  EVP_PKEY_free(pkey);
  return {pem, want};
}

TEST(HostConfigTest, ProxyHash) {
  const auto [real_key, real_hash] = GeneratedKey();
  ASSERT_TRUE(real_key.starts_with("-----BEGIN PRIVATE KEY-----\n")) << "not PKCS#8";
  auto block = [](const char* type, const char* body) {
    return fmt::format("-----BEGIN {0}-----\n{1}\n-----END {0}-----\n", type, body);
  };
  struct Case {
    const char* name;
    std::optional<std::string> key;  // nullopt: missing
    std::string want;
    std::string warning;  // empty: no line at all
  };
  const Case cases[] = {
      {"real key", real_key, real_hash, ""},
      {"text before the block", "bag attributes\n" + block("PRIVATE KEY", "AQIDBA=="), "AgME", ""},
      {"exactly three bytes", block("PRIVATE KEY", "AQID"), "AQID", ""},
      {"missing", std::nullopt, "", ""},
      {"empty", "", "", ""},
      {"not PEM", "secret-not-pem", "", "ProxyHash(): key contents are not PEM-encoded"},
      {"unterminated", "-----BEGIN PRIVATE KEY-----\nAQID\n", "", "ProxyHash(): key contents are not PEM-encoded"},
      {"other type", block("RSA PRIVATE KEY", "AQIDBA=="), "",
       "ProxyHash(): key contents are not PEM-encoded private key"},
      {"first block decides", block("CERTIFICATE", "AQIDBA==") + block("PRIVATE KEY", "AQIDBA=="), "",
       "ProxyHash(): key contents are not PEM-encoded private key"},
      {"two bytes", block("PRIVATE KEY", "AQI="), "", "ProxyHash(): key contents too short"},
  };
  LogCapture capture;
  for (const Case& c : cases) {
    Map m;
    if (c.key) m["VX_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL"] = *c.key;
    EXPECT_EQ(VantoraCfg(m).ProxyHash(), c.want) << c.name;
    const std::string logged = capture.Take();
    if (c.warning.empty()) {
      EXPECT_EQ(logged, "") << c.name;
    } else {
      EXPECT_NE(logged.find(R"("@level":"warn")"), std::string::npos) << c.name << ": " << logged;
      EXPECT_NE(logged.find("\"@message\":\"" + c.warning + "\""), std::string::npos) << c.name << ": " << logged;
      EXPECT_EQ(logged.find("secret"), std::string::npos) << c.name << ": key contents logged";
      EXPECT_EQ(logged.find("AQI"), std::string::npos) << c.name << ": key contents logged";
    }
  }
}

TEST(HostConfigTest, EqualAndDiff) {
  const VantoraCfg empty;
  const VantoraCfg ab({{"a", "1"}, {"b", "2"}});
  const VantoraCfg ab_copy({{"a", "1"}, {"b", "2"}});
  const VantoraCfg changed({{"a", "1"}, {"b", "3"}, {"c", ""}});
  struct Case {
    const VantoraCfg* x;
    const VantoraCfg* y;
    bool equal;
    std::vector<std::string> diff;
  };
  const Case cases[] = {
      {nullptr, nullptr, true, {}},       {&ab, nullptr, false, {"a", "b"}},  {nullptr, &ab, false, {"a", "b"}},
      {&empty, nullptr, false, {}},                                            // present but empty is not absent
      {&ab, &ab_copy, true, {}},          {&ab, &changed, false, {"b", "c"}},  // a text change and a key present on one
                                                                               // side only
      {&changed, &ab, false, {"b", "c"}}, {&empty, &ab, false, {"a", "b"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(Equal(c.x, c.y), c.equal) << "case " << i;
    EXPECT_EQ(Diff(c.x, c.y), c.diff) << "case " << i;
  }
}

TEST(HostConfigTest, Context) {
  const Context bg = Context::Background();
  EXPECT_TRUE(VantoraConfigFromContext(bg).Config().empty());
  EXPECT_EQ(VantoraConfigFromContext(bg).SQL().error().str(), "SQLDatasourceMaxOpenConnsDefault not set in config");

  const VantoraCfg cfg(Map{{"VX_APP_URL", "http://127.0.0.1:3000"}});
  const Context ctx = WithVantoraConfig(bg, cfg);
  EXPECT_EQ(VantoraConfigFromContext(ctx), cfg);
  EXPECT_EQ(VantoraConfigFromContext(ctx).Get("VX_APP_URL"), "http://127.0.0.1:3000");
  EXPECT_EQ(VantoraConfigFromContext(ctx).Get("VX_MISSING"), "");
}

}  // namespace
}  // namespace vbq::model
