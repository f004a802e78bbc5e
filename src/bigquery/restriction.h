// Dataset access restriction: a restricted data source runs a statement only
// when it is a query (a dry run reports statement type SELECT) and every
// object it reads lies in a project its own credentials can list, or in one
// of its additionally allowed datasets. Tables and persistent routines come
// from the dry run, so the check sees what BigQuery resolved (views, default
// datasets, wildcards); models, INFORMATION_SCHEMA views and EXTERNAL_QUERY
// calls, which a dry run does not list, are read from the statement text
// with the SQL lexer. Whatever cannot be verified is refused.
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

// A query that reads this many tables (or routines) or more is refused
// rather than checked one by one: a dry run lists no more than that.
inline constexpr size_t kMaxReferencedTables = 50;

// Refuses what the statistics show when they are not a query's, are not
// shaped as documented, or reach outside the allowed projects and datasets.
// stats is nullptr when the dry run reported no query statistics (then
// nothing can be verified, so the check fails). Bare dataset entries are
// qualified with qualifying_project; without one they are ignored and named
// in the refusal.
Error CheckAllowedDatasets(const rest::JobStatistics* stats, std::span<const std::string> accessible_projects,
                           std::span<const std::string> allowed_entries, std::string_view qualifying_project);

// Refuses what the statement text reads outside the allowed projects and
// datasets where a dry run does not say: models after MODEL, INFORMATION_SCHEMA
// views (organization- and folder-level ones always), EXTERNAL_QUERY calls
// (always). default_project is where unqualified names resolve (the job's
// project). A text that does not lex is refused.
Error CheckStatementText(std::string_view text, std::string_view default_project,
                         std::span<const std::string> accessible_projects,
                         std::span<const std::string> allowed_entries, std::string_view qualifying_project);

// The query statistics of a dry-run job, or nullptr when it has none.
inline const rest::JobStatistics* QueryStatisticsOf(const rest::Job& job) {
  return job.statistics.present && job.statistics.has_query ? &job.statistics : nullptr;
}

// A failed check gains the project listing's failure, when there was one.
Error WithListingFailure(const Error& check, const Error& listing);

// Both checks of a statement and its dry-run job against the accessible
// projects as listed (a failed listing counts as no project, and is named
// when the check fails).
Error CheckDryRun(const rest::Job& job, std::string_view text, std::string_view default_project,
                  const Result<std::vector<std::string>>& accessible_projects,
                  std::span<const std::string> allowed_entries, std::string_view qualifying_project);

// Before a statement runs on a connection: nothing when the connection is
// not restricted; otherwise one dry run (the client's default location,
// the request's labels) and the check. Refusals are downstream errors.
// estimated_bytes, when given, gets the dry run's bytes processed.
Error EnforceAllowedDatasets(const Context& ctx, const rest::Client& client, const ConnectionSettings& settings,
                             std::string_view text, std::optional<int64_t>* estimated_bytes = nullptr);

}  // namespace vbq::bigquery
