// The base URLs of every Google service the plugin talks to, other than a
// token URI given in data source settings.
//
// They are fixed for the life of the process: the Google defaults, unless
// the environment the plugin was started with points them elsewhere (the
// local endpoint in tests and the demo). Nothing in a request can change
// them.
//
//   VBQ_GOOGLE_API_ENDPOINT=http://127.0.0.1:8086   every service at one base (Storage too)
//   GCE_METADATA_HOST=127.0.0.1:8087                the metadata server only
//   VBQ_STORAGE_API_ENDPOINT=http://127.0.0.1:8088  the Storage Read API (gRPC)
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vbq::googleauth {

inline constexpr std::string_view kApiEndpointEnv = "VBQ_GOOGLE_API_ENDPOINT";
inline constexpr std::string_view kMetadataHostEnv = "GCE_METADATA_HOST";
inline constexpr std::string_view kStorageEndpointEnv = "VBQ_STORAGE_API_ENDPOINT";

struct GoogleEndpoints {
  // Default OAuth2 token endpoint (JWT bearer and refresh grants).
  std::string oauth_token = "https://oauth2.googleapis.com/token";
  // Metadata server root; paths live under /computeMetadata/v1/.
  std::string metadata = "http://169.254.169.254";
  // IAM Service Account Credentials root; paths under /v1/.
  std::string iam_credentials = "https://iamcredentials.googleapis.com";
  // Cloud Resource Manager root; paths under /v3/.
  std::string resource_manager = "https://cloudresourcemanager.googleapis.com";
  // BigQuery REST root; paths under /bigquery/v2/.
  std::string bigquery = "https://bigquery.googleapis.com";
  // BigQuery Storage Read API (gRPC): https for TLS, http for a plaintext
  // server (which its client accepts on loopback only).
  std::string bigquery_storage = "https://bigquerystorage.googleapis.com";
  // Set when the metadata server was named explicitly: it is then assumed
  // present, and the machine is not inspected for signs of Google Cloud.
  bool metadata_explicit = false;
};

// The endpoints in force. The environment is read on first use.
GoogleEndpoints Endpoints();

// Endpoints from environment values (get returns nullopt for unset
// variables). Malformed values are ignored. Exposed for tests.
GoogleEndpoints EndpointsFromEnvironment(const std::function<std::optional<std::string>(std::string_view)>& get);

// Test-only: replaces the endpoints in force; nullopt restores the
// process setting.
void SetEndpointsForTesting(std::optional<GoogleEndpoints> endpoints);

// Every service at one base URL (as the local endpoint serves them).
GoogleEndpoints AllAt(std::string_view base_url);

}  // namespace vbq::googleauth
