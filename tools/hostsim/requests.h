// The host's side of each request: plugin context with data source
// settings, queries with their time range, resource calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend.pb.h"
#include "base/result.h"

namespace hostsim {

// What the host knows about the data source instance and the request.
struct HostRequestOptions {
  std::string plugin_id = "vantora-bigquery-datasource";
  int64_t org_id = 1;
  // A JSON file: either the instance settings (with "jsonData") or the
  // jsonData object alone.
  std::optional<std::string> settings_file;
  // A JSON object of secret names to values (decryptedSecureJsonData).
  std::optional<std::string> secure_file;
  std::string from = "now-1h";
  std::string to = "now";
  pluginv2::DataFrameFormat format = pluginv2::ARROW;
};

vbq::Result<pluginv2::PluginContext> MakePluginContext(const HostRequestOptions& options);

// Epoch milliseconds from "1700000000000", "now", "now-6h" (s, m, h, d, w)
// or RFC 3339 ("2024-05-01T10:00:00Z", "2024-05-01T10:00:00.250+02:00").
vbq::Result<int64_t> ParseTime(std::string_view text, int64_t now_ms);

// Reads a query file (one JSON object or an array of them) into queries.
// refId, maxDataPoints, intervalMs and queryType are taken from each
// object when present.
vbq::Result<std::vector<pluginv2::DataQuery>> LoadQueries(const std::string& file, const HostRequestOptions& options);

vbq::Result<std::string> ReadFile(const std::string& path);

}  // namespace hostsim
