// Dataset access restriction: a restricted data source runs a statement only
// when every table BigQuery reports it reads lies in a project its own
// credentials can list, or in one of its additionally allowed datasets.
// The tables come from a dry run of the statement, so the check sees what
// BigQuery resolved (views, default datasets, wildcards), not a parse of
// the text.
//
//   VBQ_RETURN_IF_ERROR(EnforceAllowedDatasets(ctx, client, conn_settings, sql));
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "bigquery/rest/client.h"
#include "bigquery/settings.h"

namespace vbq::bigquery {

// A query that reads this many tables or more is refused rather than
// checked table by table.
inline constexpr size_t kMaxReferencedTables = 50;

// Refuses what the statistics show when it reaches outside the allowed
// projects and datasets. stats is nullptr when the dry run reported no
// query statistics (then nothing can be verified, so the check fails).
// Bare dataset entries are qualified with qualifying_project; without one
// they are ignored and named in the refusal.
Error CheckAllowedDatasets(const rest::JobStatistics* stats, std::span<const std::string> accessible_projects,
                           std::span<const std::string> allowed_entries, std::string_view qualifying_project);

// The query statistics of a dry-run job, or nullptr when it has none.
inline const rest::JobStatistics* QueryStatisticsOf(const rest::Job& job) {
  return job.statistics.present && job.statistics.has_query ? &job.statistics : nullptr;
}

// A failed check gains the project listing's failure, when there was one.
Error WithListingFailure(const Error& check, const Error& listing);

// The check of a dry-run job against the accessible projects as listed (a
// failed listing counts as no project, and is named when the check fails).
Error CheckDryRun(const rest::Job& job, const Result<std::vector<std::string>>& accessible_projects,
                  std::span<const std::string> allowed_entries, std::string_view qualifying_project);

// Before a statement runs on a connection: nothing when the connection is
// not restricted; otherwise one dry run (the client's default location,
// the request's labels) and the check. Refusals are downstream errors.
// estimated_bytes, when given, gets the dry run's bytes processed.
Error EnforceAllowedDatasets(const Context& ctx, const rest::Client& client, const ConnectionSettings& settings,
                             std::string_view text, std::optional<int64_t>* estimated_bytes = nullptr);

}  // namespace vbq::bigquery
