// The SQL framework's metrics: durations of query execution, row conversion
// and health checks, response sizes, and reports of large responses.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/logger.h"
#include "base/result.h"
#include "model/model.h"

namespace vbq::sql {

inline constexpr std::string_view kSourcePlugin = "plugin";
inline constexpr std::string_view kSourceDownstream = "downstream";
inline constexpr std::string_view kStatusOK = "ok";
inline constexpr std::string_view kStatusError = "error";
inline constexpr std::string_view kEndpointQuery = "query";
inline constexpr std::string_view kEndpointHealth = "health";

// Size limits past which a response is reported; 0 or less is off.
struct Thresholds {
  int64_t bytes = 0;
  int64_t rows = 0;
};

struct ResponseObservation {
  model::DataSourceInstanceSettings settings;
  int64_t bytes = 0;
  int64_t rows = 0;
  int64_t cells = 0;
  std::chrono::nanoseconds duration{};
  std::string ref_id;
  std::string query_hash;
};

class Metrics {
 public:
  // The name is sanitised into a label value (empty when nothing is left).
  static Metrics New(std::string_view ds_name, std::string ds_type, std::string endpoint,
                     const log::Logger& logger = log::Default());

  Metrics WithEndpoint(std::string endpoint) const;
  void CollectDuration(std::string_view source, std::string_view status, double seconds) const;
  void CollectResponseSize(int64_t rows, int64_t cells) const;

  const std::string& ds_name() const { return ds_name_; }
  const std::string& ds_type() const { return ds_type_; }
  const std::string& endpoint() const { return endpoint_; }

 private:
  std::string ds_name_;
  std::string ds_type_;
  std::string endpoint_;
};

// Seconds as floating point: whole seconds plus the nanosecond remainder.
double Seconds(std::chrono::nanoseconds d);

// Letters and underscores stay, digits unless first, spaces become
// underscores, the rest is dropped; fails (with a warning) when the input
// or the result is empty.
Result<std::string> SanitizeLabelName(std::string_view name, const log::Logger& logger = log::Default());

// Logs and counts a response that reaches a threshold; returns whether it did.
bool ObserveLargeResponse(const Context& ctx, const Thresholds& thresholds, const ResponseObservation& obs,
                          const log::Logger& logger = log::Default());

// Registers the framework's metrics in the default registry (done on first
// use anyway; call at start so they are listed from the beginning).
void RegisterMetrics();

}  // namespace vbq::sql
