/*
 * Records the SQL framework's metrics through one lazily built set of four families in the default
 * registry, which every Metrics value shares. Metrics::New sanitises the datasource name once and
 * keeps name, type and endpoint as label values. CollectDuration and CollectResponseSize then add
 * observations under those labels. ObserveLargeResponse stands apart from Metrics: it checks a
 * response against the thresholds, logs it with the host's app URL and bumps a counter.
 */
#include "sql/metrics.h"

#include <fmt/format.h>

#include "base/metrics.h"
#include "model/host_config.h"

namespace vbq::sql {
namespace {

struct Families {
  metrics::HistogramVec& duration;
  metrics::HistogramVec& rows;
  metrics::HistogramVec& cells;
  metrics::CounterVec& large;
};

// The registry has no native histograms; the classic buckets are exposed.
Families& Get() {
  // A function-local static, so the four families are created on the first call only and every
  // later caller shares them. The duration histogram is given no bucket list, while rows and cells
  // get decade-spaced buckets.
  static Families f{
      metrics::DefaultRegistry().Histogram(
          {.name = "plugin_request_duration_seconds", .namespace_ = "plugins", .help = "Duration of plugin execution"},
          {"datasource_name", "datasource_type", "source", "endpoint", "status"}),
      metrics::DefaultRegistry().Histogram({.name = "sql_response_rows",
                                            .namespace_ = "plugins",
                                            .help = "Number of rows returned by a SQL datasource query"},
                                           {"datasource_type"}, {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8}),
      metrics::DefaultRegistry().Histogram(
          {.name = "sql_response_cells",
           .namespace_ = "plugins",
           .help = "Number of cells (rows × fields) returned by a SQL datasource query"},
          {"datasource_type"}, {1, 100, 1e4, 1e6, 1e7, 1e8, 1e9, 1e10}),
      metrics::DefaultRegistry().Counter(
          {.name = "sql_large_responses_total",
           .namespace_ = "plugins",
           .help = "Number of SQL datasource responses that crossed a configured size threshold (rows or bytes)."},
          {"datasource_type", "app_url", "datasource_uid"}),
  };
  return f;
}

}  // namespace

// Forces the first construction of the static families, so they exist in the registry before any
// query is observed.
void RegisterMetrics() { (void)Get(); }

double Seconds(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  // Whole seconds and the remainder are converted separately so that a huge count does not lose
  // its low digits in one conversion. For example, 1'500'000'000 ns gives 1 + 500'000'000 / 1e9 =
  // 1.5.
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

Result<std::string> SanitizeLabelName(std::string_view name, const log::Logger& logger) {
  auto out = metrics::SanitizeLabelName(name);
  // Wraps the library sanitiser and adds a warning on failure; the failed result is still handed
  // back to the caller.
  if (!out) logger.Warn(name.empty() ? fmt::format("{}: {}", out.error().message(), name) : out.error().str());
  return out;
}

Metrics Metrics::New(std::string_view ds_name, std::string ds_type, std::string endpoint, const log::Logger& logger) {
  Metrics m;
  auto name = SanitizeLabelName(ds_name, logger);
  // An unsanitisable name leaves ds_name_ empty and logs a second warning, but a Metrics value is
  // still returned, so construction never fails.
  if (!name) {
    logger.Warn("Failed to sanitize datasource name for prometheus label");
  } else {
    m.ds_name_ = std::move(*name);
  }
  m.ds_type_ = std::move(ds_type);
  m.endpoint_ = std::move(endpoint);
  return m;
}

// A copy with only the endpoint label changed, for example to reuse query metrics for health
// checks with kEndpointHealth.
Metrics Metrics::WithEndpoint(std::string endpoint) const {
  Metrics m = *this;
  m.endpoint_ = std::move(endpoint);
  return m;
}

void Metrics::CollectDuration(std::string_view source, std::string_view status, double seconds) const {
  // Label values follow the order of the family's label names: datasource_name, datasource_type,
  // source, endpoint, status.
  Get().duration.With({ds_name_, ds_type_, source, endpoint_, status}).Observe(seconds);
}

void Metrics::CollectResponseSize(int64_t rows, int64_t cells) const {
  Families& f = Get();
  // The rows and cells families are labelled by datasource type only, so all datasources of one
  // type share one series each.
  f.rows.With({ds_type_}).Observe(static_cast<double>(rows));
  f.cells.With({ds_type_}).Observe(static_cast<double>(cells));
}

bool ObserveLargeResponse(const Context& ctx, const Thresholds& thresholds, const ResponseObservation& obs,
                          const log::Logger& logger) {
  // A threshold of 0 or less disables its check, and reaching either one reports. With bytes =
  // 1'000'000 and obs.bytes = 1'000'000 the response reports, because the comparison is >=.
  bool report =
      (thresholds.bytes > 0 && obs.bytes >= thresholds.bytes) || (thresholds.rows > 0 && obs.rows >= thresholds.rows);
  if (!report) return false;
  auto app_url = model::VantoraConfigFromContext(ctx).AppURL();
  // A missing app URL becomes an empty label and log value; it does not stop the report.
  std::string url = app_url ? *app_url : std::string();
  logger.FromContext(ctx).Warn(
      "large datasource response",
      {"app_url",
       url,
       "datasource_type",
       obs.settings.type,
       "datasource_uid",
       obs.settings.uid,
       "datasource_name",
       obs.settings.name,
       "bytes",
       obs.bytes,
       "rows",
       obs.rows,
       "cells",
       obs.cells,
       "duration_ms",
       static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(obs.duration).count()),
       "ref_id",
       obs.ref_id,
       "query_hash",
       obs.query_hash});
  // The counter carries type, app URL and uid; the datasource name appears only in the log line.
  Get().large.With({obs.settings.type, url, obs.settings.uid}).Inc();
  return true;
}

}  // namespace vbq::sql
