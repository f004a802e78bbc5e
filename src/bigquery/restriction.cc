#include "bigquery/restriction.h"

#include <fmt/format.h>

#include <unordered_set>

#include "base/strings.h"
#include "bigquery/driver.h"
#include "model/error_source.h"

namespace vbq::bigquery {

Error CheckAllowedDatasets(const rest::JobStatistics* stats, std::span<const std::string> accessible_projects,
                           std::span<const std::string> allowed_entries, std::string_view qualifying_project) {
  if (stats == nullptr) {
    return Error::New(
        "could not determine the tables referenced by the query: this data source restricts which datasets can be "
        "queried");
  }
  const std::string& type = stats->statement_type;
  if (type == "SCRIPT" || type == "EXECUTE_IMMEDIATE" || type == "CALL") {
    return Error::New(
        "multi-statement scripts, EXECUTE IMMEDIATE and procedure calls are not supported because this data source "
        "restricts which datasets can be queried; run each statement as a separate query");
  }
  if (stats->referenced_tables.size() >= kMaxReferencedTables) {
    return Errorf(
        "the query references too many tables ({} or more) to verify dataset access for this data source; split it "
        "into smaller queries that each reference fewer tables",
        kMaxReferencedTables);
  }
  const std::unordered_set<std::string_view> projects(accessible_projects.begin(), accessible_projects.end());
  std::unordered_set<std::string> datasets;
  std::vector<std::string_view> ignored;
  for (const std::string& entry : allowed_entries) {
    if (entry.find('.') != std::string::npos) {
      datasets.insert(entry);
    } else if (!qualifying_project.empty()) {
      datasets.insert(fmt::format("{}.{}", qualifying_project, entry));
    } else {
      ignored.push_back(entry);
    }
  }
  std::string key;
  for (const rest::TableReference& t : stats->referenced_tables) {
    if (projects.contains(t.project_id)) continue;
    key.assign(t.project_id).append(".").append(t.dataset_id);
    if (datasets.contains(key)) continue;
    std::string text = fmt::format(
        "the query references table {}, which is outside the projects accessible to this data source and not in its "
        "additional allowed datasets",
        Quote(fmt::format("{}.{}.{}", t.project_id, t.dataset_id, t.table_id)));
    if (!ignored.empty()) {
      text = fmt::format(
          "{} (the allowed dataset entries {} were ignored because the data source has no default project to "
          "qualify them with; use the project.dataset form)",
          text, Quote(fmt::format("{}", fmt::join(ignored, ", "))));
    }
    return Error::New(std::move(text));
  }
  return {};
}

Error WithListingFailure(const Error& check, const Error& listing) {
  if (check.ok() || listing.ok()) return check;
  return Errorf("{} (could not list accessible projects: {})", check.message(), listing.message());
}

Error CheckDryRun(const rest::Job& job, const Result<std::vector<std::string>>& accessible_projects,
                  std::span<const std::string> allowed_entries, std::string_view qualifying_project) {
  static const std::vector<std::string> kNone;
  const auto& projects = accessible_projects ? *accessible_projects : kNone;
  Error err = CheckAllowedDatasets(QueryStatisticsOf(job), projects, allowed_entries, qualifying_project);
  return accessible_projects ? err : WithListingFailure(err, accessible_projects.error());
}

Error EnforceAllowedDatasets(const Context& ctx, const rest::Client& client, const ConnectionSettings& settings,
                             std::string_view text, std::optional<int64_t>* estimated_bytes) {
  if (!settings.restrict_to_accessible_datasets) return {};
  rest::QueryConfig cfg;
  cfg.query = std::string(text);
  cfg.labels = HeadersAsLabels(ctx, settings.headers);
  auto job = client.DryRun(ctx, cfg);
  if (!job) return job.error();
  if (estimated_bytes != nullptr && job->statistics.has_bytes_processed) {
    *estimated_bytes = job->statistics.total_bytes_processed;
  }
  Result<std::vector<std::string>> projects =
      settings.accessible_projects ? settings.accessible_projects(ctx) : std::vector<std::string>{};
  Error err = CheckDryRun(*job, projects, settings.additional_allowed_datasets, settings.project);
  return err.ok() ? Error() : model::DownstreamError(err);
}

}  // namespace vbq::bigquery
