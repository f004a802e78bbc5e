/*
 * Reads typed settings out of a host configuration map and carries that configuration through
 * request contexts. Each VantoraCfg holds a shared, immutable map, and every reader goes through
 * Find, which looks into Config. Config falls back to one static empty map when no map was given,
 * so a default-constructed value answers like an empty configuration. Numbers go through
 * ParseDecimal, lists through Split and booleans through ParseBool. Equal and Diff compare two
 * snapshots that may be absent.
 */
#include "model/host_config.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <charconv>
#include <cstdlib>
#include <limits>

#include "base/json.h"
#include "base/logger.h"
#include "base/openssl.h"
#include "base/strings.h"

namespace vbq::model {

const Error kOpenFeatureNotConfigured = Error::New("OpenFeature provider discovery not configured");

namespace {

const ContextKey<VantoraCfg> kVantoraConfigKey("host configuration");

enum class IntStatus { kOk, kSyntax, kRange };

// An optional sign and decimal digits, nothing else.
IntStatus ParseDecimal(std::string_view s, int64_t* out) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // A lone sign, an empty text, or any other byte such as the space in "12 " is a syntax error
  // before from_chars runs.
  if (digits.empty()) return IntStatus::kSyntax;
  for (char c : digits) {
    if (c < '0' || c > '9') return IntStatus::kSyntax;
  }
  // from_chars takes a leading '-' but not '+'.
  std::string_view text = s.front() == '+' ? digits : s;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  // Digits that overflow 64 bits, such as "9223372036854775808", report kRange rather than
  // kSyntax.
  if (ec == std::errc::result_out_of_range) return IntStatus::kRange;
  if (ec != std::errc() || ptr != text.data() + text.size()) return IntStatus::kSyntax;
  return IntStatus::kOk;
}

Error NumberError(std::string_view text, IntStatus status) {
  return Errorf("parsing {}: {}", Quote(text), status == IntStatus::kRange ? "value out of range" : "invalid syntax");
}

// Only these twelve spellings are accepted, so "yes" or " true" fail.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Failf("parsing {}: invalid syntax", Quote(s));
}

// Always returns at least one part and keeps empty ones: "" gives {""}, and "a,,b" gives {"a", "",
// "b"}.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  for (;;) {
    size_t at = s.find(sep);
    parts.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// An unset variable and an empty one both yield an empty string.
std::string Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

// Allocated once and never deleted, so the returned reference stays valid even while other statics
// are being destroyed.
const VantoraCfg::Map& EmptyMap() {
  static const auto* empty = new VantoraCfg::Map();
  return *empty;
}

}  // namespace

VantoraCfg::VantoraCfg(Map config) : config_(std::make_shared<const Map>(std::move(config))) {}

// A default-constructed snapshot has no map, so the shared empty one is used in its place.
const VantoraCfg::Map& VantoraCfg::Config() const { return config_ ? *config_ : EmptyMap(); }

// The transparent comparator lets the string_view key be looked up directly. The returned pointer
// lives as long as some copy sharing the map.
const std::string* VantoraCfg::Find(std::string_view key) const {
  const Map& m = Config();
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

std::string VantoraCfg::Get(std::string_view key) const {
  const std::string* v = Find(key);
  return v == nullptr ? std::string() : *v;
}

FeatureToggles VantoraCfg::FeatureToggles() const {
  const std::string* v = Find(kFeatureTogglesKey);
  if (v == nullptr || v->empty()) return {};
  std::set<std::string, std::less<>> enabled;
  // Duplicates collapse and empty parts are kept, so "a,,a" enables both "a" and the empty name.
  for (std::string& part : Split(*v, ',')) enabled.insert(std::move(part));
  return model::FeatureToggles(std::move(enabled));
}

bool VantoraCfg::FeatureToggleEnabled(std::string_view name) const {
  const std::string* v = Find(kFeatureTogglesKey);
  if (v == nullptr) return false;
  std::string_view rest = *v;
  // Compares each comma-separated part in place. An empty value skips the loop and enables
  // nothing.
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    if (rest.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

Result<std::string> VantoraCfg::AppURL() const {
  // A key present in the map wins even when its text is empty. The environment is consulted only
  // when the key is missing, and only a non-empty variable counts.
  if (const std::string* v = Find(kAppURLKey)) return *v;
  if (std::string env = Getenv(kAppURLKey); !env.empty()) return env;
  return Fail(Error::New("app URL not set in config. A more recent version of Vantora may be required"));
}

Result<int64_t> VantoraCfg::ConcurrentQueryCount() const {
  const std::string* v = Find(kConcurrentQueryCountKey);
  if (v == nullptr) return Fail(Error::New("ConcurrentQueryCount not set in config"));
  int64_t n = 0;
  // Negative texts such as "-3" pass. Any malformed text, including one out of range, gives the
  // same error.
  if (ParseDecimal(*v, &n) != IntStatus::kOk) {
    return Fail(Error::New("ConcurrentQueryCount cannot be converted to integer"));
  }
  return n;
}

Result<SQLConfig> VantoraCfg::SQL() const {
  struct Field {
    std::string_view key;
    std::string_view name;
    std::string_view malformed;
    int64_t SQLConfig::*field;
  };
  // Each entry pairs a key with a pointer to the SQLConfig member it fills, so one loop parses all
  // four. The array order decides which failure is reported first.
  static constexpr Field kFields[] = {
      {kSQLMaxOpenConnsDefaultKey, "SQLDatasourceMaxOpenConnsDefault", "config value is not a valid integer",
       &SQLConfig::default_max_open_conns},
      {kSQLMaxIdleConnsDefaultKey, "SQLDatasourceMaxIdleConnsDefault", "config value is not a valid integer",
       &SQLConfig::default_max_idle_conns},
      {kSQLMaxConnLifetimeSecondsDefaultKey, "SQLDatasourceMaxConnLifetimeDefault",
       "config value is not a valid integer", &SQLConfig::default_max_conn_lifetime_seconds},
      {kSQLRowLimitKey, "RowLimit", "in config is not a valid integer", &SQLConfig::row_limit},
  };
  SQLConfig out;
  for (const Field& f : kFields) {
    const std::string* v = Find(f.key);
    if (v == nullptr) return Failf("{} not set in config", f.name);
    // Parses straight into the member. The malformed suffix differs for RowLimit, giving "RowLimit
    // in config is not a valid integer".
    if (ParseDecimal(*v, &(out.*f.field)) != IntStatus::kOk) return Failf("{} {}", f.name, f.malformed);
  }
  return out;
}

Result<std::string> VantoraCfg::UserFacingDefaultError() const {
  if (const std::string* v = Find(kUserFacingDefaultErrorKey)) return *v;
  return Fail(Error::New("UserFacingDefaultError not set in config"));
}

int64_t VantoraCfg::ResponseLimit() const {
  const std::string* v = Find(kResponseLimitKey);
  int64_t n = 0;
  // Missing and malformed texts both give 0, while a negative text such as "-5" comes back as -5.
  if (v == nullptr || ParseDecimal(*v, &n) != IntStatus::kOk) return 0;
  return n;
}

Result<std::string> VantoraCfg::PluginAppClientSecret() const {
  if (const std::string* v = Find(kPluginAppClientSecretKey)) return *v;
  // As with AppURL, a present key wins even when its text is empty.
  if (std::string env = Getenv(kPluginAppClientSecretKey); !env.empty()) return env;
  return Fail(Error::New("PluginAppClientSecret not set in config"));
}

Result<OpenFeatureConfig> VantoraCfg::OpenFeature() const {
  OpenFeatureConfig out;
  out.url = Get(kOpenFeatureProviderURLKey);
  // Without a URL no other OpenFeature key is read; once a URL is set, a provider type is
  // required.
  if (out.url.empty()) {
    return Failf("{}: {} is empty or not set. A more recent version of Vantora may be required",
                 kOpenFeatureNotConfigured, kOpenFeatureProviderURLKey);
  }
  out.provider_type = Get(kOpenFeatureProviderTypeKey);
  if (out.provider_type.empty()) {
    return Failf("{} is empty or not set although {} is set", kOpenFeatureProviderTypeKey, kOpenFeatureProviderURLKey);
  }

  // A missing or empty TTL leaves cache_ttl at zero.
  if (std::string ttl = Get(kOpenFeatureCacheTTLKey); !ttl.empty()) {
    int64_t seconds = 0;
    if (IntStatus st = ParseDecimal(ttl, &seconds); st != IntStatus::kOk) {
      return Failf("parsing {}, value must be an integer number of seconds: {}", kOpenFeatureCacheTTLKey,
                   NumberError(ttl, st));
    }
    if (seconds < 0) {
      return Failf("parsing {}, value must be a non-negative integer number of seconds", kOpenFeatureCacheTTLKey);
    }
    // The time-to-live is kept in nanoseconds, a 64-bit count.
    constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
    // kMaxSeconds is 9223372036, the largest count whose nanoseconds fit in int64_t. So 9223372037
    // fails here instead of overflowing on conversion.
    if (seconds > kMaxSeconds) {
      return Failf("parsing {}, value {} seconds does not fit in a time.Duration", kOpenFeatureCacheTTLKey, seconds);
    }
    out.cache_ttl = std::chrono::seconds(seconds);
  }

  if (std::string attrs = Get(kOpenFeatureContextKey); !attrs.empty()) {
    auto fail = [](const Error& cause) {
      return Failf("parsing {}, value must be a JSON object of string attributes: {}", kOpenFeatureContextKey, cause);
    };
    Result<json::Json> doc = json::Parse(attrs);
    if (!doc) return fail(doc.error());
    // The JSON text "null" is accepted and yields no attributes. Any other non-object fails
    // through fail, as does an object with a non-string value such as {"a": 1}.
    if (!doc->is_null()) {
      if (!doc->is_object()) return fail(Errorf("cannot read {} as an object", json::TypeName(*doc)));
      for (const auto& [name, value] : doc->items()) {
        if (!value.is_string()) {
          return fail(Errorf("attribute {}: cannot read {} as a string", Quote(name), json::TypeName(value)));
        }
        out.context_attrs[name] = value.get<std::string>();
      }
    }
  }
  return out;
}

Result<std::optional<ClientCfg>> VantoraCfg::Proxy() const {
  // Any other spelling, such as "True" or "1", leaves the proxy off and yields an empty optional
  // rather than an error.
  if (Get(kProxyEnabledKey) != "true") return std::optional<ClientCfg>();

  ClientCfg cfg;
  // allow_insecure stays false when the key is missing, but a present non-boolean text fails the
  // whole call.
  if (const std::string* v = Find(kProxyAllowInsecureKey)) {
    Result<bool> b = ParseBool(*v);
    if (!b) return Failf("parsing {}, value must be a boolean: {}", kProxyAllowInsecureKey, b.error());
    cfg.allow_insecure = *b;
  }
  cfg.client_cert = Get(kProxyClientCertKey);
  cfg.client_cert_val = Get(kProxyClientCertValKey);
  cfg.client_key = Get(kProxyClientKeyKey);
  cfg.client_key_val = Get(kProxyClientKeyValKey);
  // A literal split: an empty text names one empty file.
  cfg.root_cas = Split(Get(kProxyRootCAsKey), ' ');
  // Unlike root_cas, a missing or empty value leaves root_cas_vals empty; otherwise the parts are
  // split on commas.
  if (std::string vals = Get(kProxyRootCAsValsKey); !vals.empty()) cfg.root_cas_vals = Split(vals, ',');
  cfg.proxy_address = Get(kProxyAddressKey);
  cfg.server_name = Get(kProxyServerNameKey);
  return std::optional<ClientCfg>(std::move(cfg));
}

std::string VantoraCfg::ProxyHash() const {
  const std::string* key = Find(kProxyClientKeyValKey);
  if (key == nullptr || key->empty()) return {};

  std::optional<ssl::PEMBlock> pem = ssl::ReadPEM(*key);
  std::string hash;
  if (!pem) {
    log::Default().Warn("ProxyHash(): key contents are not PEM-encoded");
  } else if (std::string_view(pem->name.get()) != "PRIVATE KEY") {
    log::Default().Warn("ProxyHash(): key contents are not PEM-encoded private key");
  } else if (pem->len <= 2) {
    log::Default().Warn("ProxyHash(): key contents too short");
  } else {
    unsigned char out[5];
    // Base64 turns the last three key bytes into four characters. EVP_EncodeBlock also writes a
    // terminating NUL, hence the fifth byte, which assign leaves out.
    EVP_EncodeBlock(out, pem->data.get() + pem->len - 3, 3);
    hash.assign(reinterpret_cast<const char*>(out), 4);
  }
  // The decoded key bytes are a secret: wiped before they are freed.
  if (pem && pem->data != nullptr) OPENSSL_cleanse(pem->data.get(), static_cast<size_t>(pem->len));
  return hash;
}

bool Equal(const VantoraCfg* a, const VantoraCfg* b) {
  // Two absent snapshots are equal. An absent one never equals a present one, even an empty one.
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

std::vector<std::string> Diff(const VantoraCfg* a, const VantoraCfg* b) {
  std::vector<std::string> keys;
  if (a == nullptr && b == nullptr) return keys;
  if (a == nullptr || b == nullptr) {
    // With one side absent, every key of the other is reported, already sorted by the map.
    for (const auto& [k, v] : (a != nullptr ? a : b)->Config()) keys.push_back(k);
    return keys;
  }
  const VantoraCfg::Map& ma = a->Config();
  const VantoraCfg::Map& mb = b->Config();
  // Both maps are sorted: one merge pass yields sorted keys.
  auto ia = ma.begin();
  auto ib = mb.begin();
  while (ia != ma.end() || ib != mb.end()) {
    // A key on only one side is always reported; a shared key is reported only when its texts
    // differ.
    if (ib == mb.end() || (ia != ma.end() && ia->first < ib->first)) {
      keys.push_back((ia++)->first);
    } else if (ia == ma.end() || ib->first < ia->first) {
      keys.push_back((ib++)->first);
    } else {
      if (ia->second != ib->second) keys.push_back(ia->first);
      ++ia;
      ++ib;
    }
  }
  return keys;
}

VantoraCfg VantoraConfigFromContext(const Context& ctx) {
  const VantoraCfg* cfg = ctx.Value(kVantoraConfigKey);
  // The returned copy shares the stored map rather than duplicating it.
  return cfg != nullptr ? *cfg : VantoraCfg();
}

Context WithVantoraConfig(const Context& ctx, VantoraCfg cfg) {
  return ctx.WithValue(kVantoraConfigKey, std::move(cfg));
}

}  // namespace vbq::model
