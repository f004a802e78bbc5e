/*
 * Resolves the base URLs of the Google services once per process. EndpointsFromEnvironment starts
 * from the GoogleEndpoints defaults and replaces only the values from the three environment
 * variables that pass PlausibleBase. Endpoints caches that result in g_process under g_mu on its
 * first call, so later changes to the environment are not seen. A test override set through
 * SetEndpointsForTesting takes precedence over the cached result until it is cleared with nullopt.
 */
#include "googleauth/endpoints.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/logger.h"
#include "httpclient/url.h"

namespace vbq::googleauth {
namespace {

std::mutex g_mu;                           // guards g_process, g_override
std::optional<GoogleEndpoints> g_process;  // read once
std::optional<GoogleEndpoints> g_override;

bool HasHttpScheme(std::string_view v) {
  // The prefixes are checked on the httpclient::NormalizeScheme form of v, not on v itself.
  const std::string s = httpclient::NormalizeScheme(v);
  return s.starts_with("http://") || s.starts_with("https://");
}

std::string TrimSlashes(std::string v) {
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

// A base URL: scheme, then an authority without user information, query or
// fragment. Paths are kept (a proxy may serve under a prefix).
bool PlausibleBase(std::string_view v) {
  if (!HasHttpScheme(v)) return false;
  for (char c : v) {
    // A space or any control byte rejects the value before it is parsed.
    if (c == '?' || c == '#' || c == ' ' || static_cast<unsigned char>(c) < 0x21) return false;
  }
  auto u = httpclient::ParseURL(v);
  return u && !u->host.empty() && !u->has_userinfo();
}

}  // namespace

GoogleEndpoints AllAt(std::string_view base_url) {
  std::string base = TrimSlashes(std::string(base_url));
  GoogleEndpoints e;
  e.oauth_token = base + "/token";
  e.metadata = base;
  e.iam_credentials = base;
  e.resource_manager = base;
  e.bigquery = base;
  // Also the Storage Read API, so an override of the others never leaves it
  // at Google's host; VBQ_STORAGE_API_ENDPOINT names its own port.
  e.bigquery_storage = base;
  // Marks the metadata server as named, so it is assumed present without the machine being
  // inspected.
  e.metadata_explicit = true;
  return e;
}

GoogleEndpoints EndpointsFromEnvironment(const std::function<std::optional<std::string>(std::string_view)>& get) {
  GoogleEndpoints e;
  if (auto api = get(kApiEndpointEnv); api && !api->empty()) {
    if (PlausibleBase(*api)) {
      e = AllAt(httpclient::NormalizeScheme(*api));
    } else {
      // Only the variable's name is logged, never its value.
      log::Default().Warn("Ignoring malformed Google API endpoint override",
                          {"variable", std::string(kApiEndpointEnv)});
    }
  }
  if (auto host = get(kMetadataHostEnv); host && !host->empty()) {
    std::string v = HasHttpScheme(*host) ? *host : "http://" + *host;
    if (PlausibleBase(v)) {
      e.metadata = TrimSlashes(httpclient::NormalizeScheme(v));
      e.metadata_explicit = true;
    } else {
      log::Default().Warn("Ignoring malformed metadata host override", {"variable", std::string(kMetadataHostEnv)});
    }
  }
  if (auto storage = get(kStorageEndpointEnv); storage && !storage->empty()) {
    if (PlausibleBase(*storage)) {
      e.bigquery_storage = TrimSlashes(httpclient::NormalizeScheme(*storage));
    } else {
      log::Default().Warn("Ignoring malformed Storage Read API endpoint override",
                          {"variable", std::string(kStorageEndpointEnv)});
    }
  }
  return e;
}

GoogleEndpoints Endpoints() {
  std::lock_guard lock(g_mu);
  if (g_override) return *g_override;
  if (!g_process) {
    // Runs once. The lambda maps an unset variable to nullopt, while a variable set to the empty
    // string reaches EndpointsFromEnvironment, which ignores it.
    g_process = EndpointsFromEnvironment([](std::string_view name) -> std::optional<std::string> {
      const char* v = std::getenv(std::string(name).c_str());
      if (v == nullptr) return std::nullopt;
      return std::string(v);
    });
  }
  // Returns a copy, so a caller keeps a consistent set even if a test override changes afterwards.
  return *g_process;
}

void SetEndpointsForTesting(std::optional<GoogleEndpoints> endpoints) {
  std::lock_guard lock(g_mu);
  // With nullopt, Endpoints falls back to g_process, reading the environment first if it has not
  // been read yet.
  g_override = std::move(endpoints);
}

}  // namespace vbq::googleauth
