// The settings of one BigQuery data source and the per-query connection
// arguments, merged into the settings of one connection.
//
//   auto s = LoadSettings(instance);                 // decoded afresh each time
//   auto args = ParseConnectionArgs(query.connection_args);
//   ConnectionSettings cs = GetConnectionSettings(*s, &*args);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/result.h"
#include "model/model.h"

namespace vbq::bigquery {

// Authentication type names. Anything else (the empty text included) is
// treated as kAuthJWT.
inline constexpr std::string_view kAuthJWT = "jwt";
inline constexpr std::string_view kAuthGCE = "gce";
inline constexpr std::string_view kAuthForwardOAuthIdentity = "forwardOAuthIdentity";
inline constexpr std::string_view kAuthWorkloadIdentityFederation = "workloadIdentityFederation";

// A boolean setting that is decoded leniently: a malformed value never
// breaks the settings, it is logged and read as false (or coerced).
struct LenientBool {
  bool value = false;
};

// Decodes one JSON value as a LenientBool; never fails. raw is the value's
// JSON text as written (for the warning line).
LenientBool DecodeLenientBool(const json::Json& value, std::string_view raw,
                              const log::Logger& logger = log::Default());

struct BigQuerySettings {
  int64_t datasource_id = 0;
  std::string client_email;
  std::string default_project;
  std::string flat_rate_project;
  std::string token_uri;
  std::string query_priority;
  std::string processing_location;
  // Zero or negative: no limit.
  int64_t max_bytes_billed = 0;
  bool restrict_to_accessible_datasets = false;
  std::string additional_allowed_datasets;
  LenientBool enable_secure_socks_proxy;
  model::TimePoint updated{};
  std::string authentication_type;
  std::string private_key_path;
  std::string service_endpoint;
  bool using_impersonation = false;
  std::string service_account_to_impersonate;
  bool oauth_passthrough_enabled = false;
  std::string workload_identity_pool_provider;
  std::string wif_service_account_email;
  // shareIdenticalQueries: identical queries in flight wait for one job.
  bool share_identical_queries = true;
  // maxConcurrentJobs: jobs this data source runs at once; 0: no limit.
  int64_t max_concurrent_jobs = 100;
  // PEM text from the secure settings or the key file. A secret: never
  // read from or written to JSON, never logged, never in an error.
  std::string private_key;
};

// Forwarded request headers: name → values.
using Headers = std::map<std::string, std::vector<std::string>>;

inline constexpr int64_t kDefaultMaxConcurrentJobs = 100;

struct ConnectionArgs {
  std::string dataset;
  std::string table;
  std::string location;
  bool enable_storage_api = false;
  Headers headers;
};

// The project ids a connection may read from (dataset restriction).
using AccessibleProjectsFunc = std::function<Result<std::vector<std::string>>(const Context& ctx)>;

struct ConnectionSettings {
  std::string authentication_type;
  std::string location;
  std::string project;
  std::string dataset;
  Headers headers;
  int64_t max_bytes_billed = 0;
  bool enable_storage_api = false;
  bool restrict_to_accessible_datasets = false;
  std::vector<std::string> additional_allowed_datasets;
  // Absent unless restriction is on (set when connecting).
  AccessibleProjectsFunc accessible_projects;
};

// Decodes and completes the settings of one instance. Fails with "could
// not unmarshal DataSourceInfo json: ..." or the private key's error.
Result<BigQuerySettings> LoadSettings(const model::DataSourceInstanceSettings& instance,
                                      const log::Logger& logger = log::Default());

// The connection arguments of one query; an empty record when raw is
// absent. Fails with "error reading query params: ...".
Result<ConnectionArgs> ParseConnectionArgs(std::optional<std::string_view> raw);

// args is nullptr when the query carried no argument record.
ConnectionSettings GetConnectionSettings(const BigQuerySettings& settings, const ConnectionArgs* args);

// "p1.ds1, ds2,," → {"p1.ds1", "ds2"}.
std::vector<std::string> ParseAllowedDatasets(std::string_view text);

// The key (JWT) settings are complete: "datasource is missing
// authentication details" otherwise.
Error ValidateDataSourceSettings(const BigQuerySettings& settings);

}  // namespace vbq::bigquery
