/*
 * Decodes a data source's jsonData into BigQuerySettings, reads one query's connection arguments,
 * and merges the two into the settings of one connection. Most fields are read strictly through
 * json::ObjectReader, and an error from it fails the whole load. Three fields (the SOCKS proxy
 * flag, shareIdenticalQueries and maxConcurrentJobs) are read leniently afterwards: a mistyped
 * value is coerced or replaced by a default, and a warning carries its raw JSON text. The private
 * key is fetched only after the JSON decodes, and the instance's own id and update time replace
 * whatever the JSON held.
 */
#include "bigquery/settings.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/result.h"
#include "base/strings.h"
#include "googleauth/private_key.h"

namespace vbq::bigquery {
namespace {

// Used for both the parsed-document lookup and the raw-text lookup, so the two always name the
// same member.
constexpr std::string_view kSocksProxyKey = "enableSecureSocksProxy";
// Longer raw values are cut to this many bytes in the warning and marked with an ellipsis.
constexpr size_t kMaxLoggedValueBytes = 64;

// Returns a view into s, so s must outlive the result; an empty or all-blank input gives an empty
// view.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// An exact, case-sensitive match against six spellings each: "TRUE" and "t" parse, while "yes" and
// "tRUE" give nullopt.
std::optional<bool> ParseBoolText(std::string_view s) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (s == t) return true;
  }
  for (auto f : kFalse) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// to names the target type in the warning; the count decoder passes "int".
void LogMismatch(const log::Logger& logger, std::string_view from, std::string_view outcome, std::string_view raw,
                 std::string_view to = "bool") {
  std::string value(raw.substr(0, kMaxLoggedValueBytes));
  if (raw.size() > kMaxLoggedValueBytes) value += "…";
  logger.Warn("datasource jsonData value does not match its declared type",
              {"from", from, "to", to, "outcome", outcome, "value", value});
}

// A boolean whose malformed value leaves the default (logged as dropped).
bool DecodeLenientBoolOr(const json::Json& value, std::string_view raw, bool fallback, const log::Logger& logger) {
  // Unlike DecodeLenientBool, which reads null as false, a null keeps the fallback and logs
  // nothing: shareIdenticalQueries set to null stays true.
  if (value.is_null()) return fallback;
  // Unparsable texts and non-scalar values are caught here because DecodeLenientBool would read
  // them as false rather than as the fallback.
  if (value.is_string() && !ParseBoolText(TrimSpace(value.get_ref<const std::string&>()))) {
    LogMismatch(logger, "string", "dropped", raw);
    return fallback;
  }
  if (!value.is_boolean() && !value.is_string() && !value.is_number()) {
    LogMismatch(logger, "unknown", "dropped", raw);
    return fallback;
  }
  // Only booleans, parsable texts and numbers get here; a number counts as true when it is nonzero
  // (0.5 gives true) and is logged as coerced.
  return DecodeLenientBool(value, raw, logger).value;
}

// A count of zero or more: numbers are cut to whole ones and digit texts
// read (both logged as coerced); anything else leaves the default.
int64_t DecodeLenientCount(const json::Json& value, std::string_view raw, int64_t fallback, const log::Logger& logger) {
  if (value.is_null()) return fallback;
  // Non-negative integers pass through without a warning; a negative one matches no branch below
  // and is dropped.
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return value.get<int64_t>();
  if (value.is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(value.get<uint64_t>(), INT32_MAX));
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The cast truncates toward zero, so 2.9 becomes 2; negative floats and floats above INT32_MAX
    // are dropped.
    if (d >= 0 && d <= INT32_MAX) {
      LogMismatch(logger, "float64", "coerced", raw, "int");
      return static_cast<int64_t>(d);
    }
  } else if (value.is_string()) {
    int64_t n = 0;
    // The text is trimmed first, so " 8 " reads as 8; a negative or unparsable text is dropped.
    if (vbq::TryParseInt(TrimSpace(value.get_ref<const std::string&>()), &n) && n >= 0) {
      LogMismatch(logger, "string", "coerced", raw, "int");
      return n;
    }
  }
  // Reached by negative integers, out-of-range floats, unreadable texts and every other type;
  // TypeName records what was found.
  LogMismatch(logger, json::TypeName(value), "dropped", raw, "int");
  return fallback;
}

// Reads a header map: name → list of text values.
Error ReadHeaders(const json::Json& v, Headers* out) {
  // A missing map leaves out untouched and is not an error.
  if (v.is_null()) return {};
  if (!v.is_object()) return Errorf("cannot read {} into field vantora-http-headers of type map", json::TypeName(v));
  for (const auto& [name, values] : v.items()) {
    // A null list still records the header name, with an empty value list.
    if (values.is_null()) {
      (*out)[name];
      continue;
    }
    // The first malformed entry aborts the read, and headers read before it stay in out.
    if (!values.is_array()) {
      return Errorf("cannot read {} into field vantora-http-headers.{} of type []string", json::TypeName(values), name);
    }
    std::vector<std::string> list;
    for (const auto& e : values) {
      if (!e.is_string()) {
        return Errorf("cannot read {} into field vantora-http-headers.{} of type string", json::TypeName(e), name);
      }
      list.push_back(e.get<std::string>());
    }
    (*out)[name] = std::move(list);
  }
  return {};
}

}  // namespace

// Returns a value on every path. Booleans and null are read without a warning. A text that parses
// after trimming (" true " gives true) and any number are logged as coerced. Anything else is
// logged as dropped and read as false.
LenientBool DecodeLenientBool(const json::Json& value, std::string_view raw, const log::Logger& logger) {
  if (value.is_boolean()) return {value.get<bool>()};
  if (value.is_null()) return {false};
  if (value.is_string()) {
    if (auto b = ParseBoolText(TrimSpace(value.get_ref<const std::string&>()))) {
      LogMismatch(logger, "string", "coerced", raw);
      return {*b};
    }
    LogMismatch(logger, "string", "dropped", raw);
    return {false};
  }
  if (value.is_number()) {
    LogMismatch(logger, "float64", "coerced", raw);
    return {value.get<double>() != 0};
  }
  LogMismatch(logger, "unknown", "dropped", raw);
  return {false};
}

Result<BigQuerySettings> LoadSettings(const model::DataSourceInstanceSettings& instance, const log::Logger& logger) {
  auto fail = [](const Error& cause) { return Failf("could not unmarshal DataSourceInfo json: {}", cause); };
  // A syntax error fails the load, with the parser's error wrapped in the DataSourceInfo message.
  auto doc = json::Parse(instance.json_data);
  if (!doc) return fail(doc.error());

  BigQuerySettings s;
  json::ObjectReader r(*doc);
  // The chained reads are checked once, through r.error(), after the whole chain, so a failure in
  // any strict field aborts the load.
  r.Read("datasourceId", &s.datasource_id)
      .Read("clientEmail", &s.client_email)
      .Read("defaultProject", &s.default_project)
      .Read("flatRateProject", &s.flat_rate_project)
      .Read("tokenUri", &s.token_uri)
      .Read("queryPriority", &s.query_priority)
      .Read("processingLocation", &s.processing_location)
      .Read("MaxBytesBilled", &s.max_bytes_billed)
      .Read("restrictToAccessibleDatasets", &s.restrict_to_accessible_datasets)
      .Read("additionalAllowedDatasets", &s.additional_allowed_datasets)
      .Read("authenticationType", &s.authentication_type)
      .Read("privateKeyPath", &s.private_key_path)
      .Read("serviceEndpoint", &s.service_endpoint)
      .Read("usingImpersonation", &s.using_impersonation)
      .Read("serviceAccountToImpersonate", &s.service_account_to_impersonate)
      .Read("oauthPassThru", &s.oauth_passthrough_enabled)
      .Read("workloadIdentityPoolProvider", &s.workload_identity_pool_provider)
      .Read("wifServiceAccountEmail", &s.wif_service_account_email);
  if (Error e = r.error(); !e.ok()) return fail(e);
  // The lenient fields are read only from an object; a missing key keeps the struct default (proxy
  // off, sharing on, 100 jobs).
  if (doc->is_object()) {
    if (const json::Json* v = json::Find(*doc, kSocksProxyKey)) {
      // raw only feeds the warning text; if the member's text isn't found, the warning shows an
      // empty value.
      const std::string_view raw = json::RawMember(instance.json_data, kSocksProxyKey).value_or(std::string_view{});
      s.enable_secure_socks_proxy = DecodeLenientBool(*v, raw, logger);
    }
    if (const json::Json* v = json::Find(*doc, "shareIdenticalQueries")) {
      const std::string_view raw = json::RawMember(instance.json_data, "shareIdenticalQueries").value_or("");
      s.share_identical_queries = DecodeLenientBoolOr(*v, raw, true, logger);
    }
    if (const json::Json* v = json::Find(*doc, "maxConcurrentJobs")) {
      const std::string_view raw = json::RawMember(instance.json_data, "maxConcurrentJobs").value_or("");
      s.max_concurrent_jobs = DecodeLenientCount(*v, raw, kDefaultMaxConcurrentJobs, logger);
    }
  }

  // Runs only after the JSON decodes, so bad jsonData fails before any key lookup; a key error is
  // returned unwrapped.
  VBQ_ASSIGN_OR_RETURN(auto key, googleauth::GetPrivateKey(instance));
  s.private_key = std::move(key);

  // Overwrites any datasourceId read from jsonData, so the instance's id wins.
  s.datasource_id = instance.id;
  s.updated = instance.updated;
  return s;
}

Result<ConnectionArgs> ParseConnectionArgs(std::optional<std::string_view> raw) {
  ConnectionArgs args;
  // An absent record skips parsing and yields all defaults.
  if (!raw) return args;
  auto fail = [](const Error& cause) { return Failf("error reading query params: {}", cause.str()); };
  auto doc = json::Parse(*raw);
  if (!doc) return fail(doc.error());
  json::ObjectReader r(*doc);
  r.Read("dataset", &args.dataset)
      .Read("table", &args.table)
      .Read("location", &args.location)
      .Read("enableStorageAPI", &args.enable_storage_api);
  if (Error e = r.error(); !e.ok()) return fail(e);
  if (doc->is_object()) {
    // Headers are read outside the reader, and any error in them fails the whole record.
    if (const json::Json* h = json::Find(*doc, "vantora-http-headers")) {
      if (Error e = ReadHeaders(*h, &args.headers); !e.ok()) return fail(e);
    }
  }
  return args;
}

ConnectionSettings GetConnectionSettings(const BigQuerySettings& settings, const ConnectionArgs* args) {
  ConnectionSettings cs;
  cs.authentication_type = settings.authentication_type;
  cs.project = settings.default_project;
  cs.max_bytes_billed = settings.max_bytes_billed;
  cs.restrict_to_accessible_datasets = settings.restrict_to_accessible_datasets;
  cs.additional_allowed_datasets = ParseAllowedDatasets(settings.additional_allowed_datasets);
  // When args is present its location is used even if empty: args with location "" give an empty
  // location, not the data source's processing location.
  cs.location = args != nullptr ? args->location : settings.processing_location;
  if (args != nullptr) {
    // Dataset and headers replace the defaults only when they are non-empty, but
    // enable_storage_api is copied whenever args is present.
    if (!args->dataset.empty()) cs.dataset = args->dataset;
    if (!args->headers.empty()) cs.headers = args->headers;
    cs.enable_storage_api = args->enable_storage_api;
  }
  // accessible_projects is left empty here.
  return cs;
}

std::vector<std::string> ParseAllowedDatasets(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // Using <= lets the text after the last comma be read: "a,b," yields the pieces "a", "b" and "",
  // then start passes the end. An empty input runs once and gives an empty result.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = TrimSpace(text.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

// Only these four fields are checked; authentication_type is not consulted.
Error ValidateDataSourceSettings(const BigQuerySettings& settings) {
  if (settings.default_project.empty() || settings.client_email.empty() || settings.private_key.empty() ||
      settings.token_uri.empty()) {
    return Error::New("datasource is missing authentication details");
  }
  return {};
}

}  // namespace vbq::bigquery
