/*
 * Decides whether a statement may run on a data source that restricts which datasets it reads.
 * CheckAllowedDatasets vets a dry run's statistics in order: shape, statement type, DDL targets
 * and list sizes, then every referenced table and routine against a Scope. The Scope is built from
 * the accessible projects plus the allowed dataset entries. CheckText lexes the statement and
 * examines each dotted name path: it refuses EXTERNAL_QUERY calls and checks INFORMATION_SCHEMA
 * references and MODEL arguments, which the dry run does not list. CheckDryRun runs the statistics
 * check and then the text check. EnforceAllowedDatasets performs the dry run and lists the
 * projects before calling it.
 */
#include "bigquery/restriction.h"

#include <fmt/format.h>

#include <unordered_set>

#include "base/strings.h"
#include "bigquery/driver.h"
#include "bigquery/sql_lexer.h"
#include "model/error_source.h"

namespace vbq::bigquery {
namespace {

// The shared tail of every Outside refusal, so those messages all end the same way.
constexpr std::string_view kOutsideTail =
    "which is outside the projects accessible to this data source and not in its additional allowed datasets";

// The projects and datasets a restricted data source may read.
class Scope {
 public:
  // projects_ and ignored_ hold views into the two spans, so the strings they point to must
  // outlive the Scope.
  Scope(std::span<const std::string> accessible_projects, std::span<const std::string> allowed_entries,
        std::string_view qualifying_project)
      : projects_(accessible_projects.begin(), accessible_projects.end()) {
    for (const std::string& entry : allowed_entries) {
      // An entry holding a dot is kept as given. A bare "sales" with qualifying_project "p1"
      // becomes "p1.sales". With no qualifying project the entry grants nothing and is only named
      // in refusals.
      if (entry.find('.') != std::string::npos) {
        datasets_.insert(entry);
      } else if (!qualifying_project.empty()) {
        datasets_.insert(fmt::format("{}.{}", qualifying_project, entry));
      } else {
        ignored_.push_back(entry);
      }
    }
  }

  // dataset empty: only the whole project counts.
  bool Allows(std::string_view project, std::string_view dataset) const {
    // An accessible project allows every dataset in it.
    if (projects_.contains(project)) return true;
    // With no dataset, no allowed dataset entry can grant a read; only the whole project counts.
    if (dataset.empty()) return false;
    // key_ is reused to build "project.dataset" for the lookup, which is why Allows is const but
    // the Scope must not be shared across threads.
    key_.assign(project).append(".").append(dataset);
    return datasets_.contains(key_);
  }

  // "<what> <name>, which is outside ...", naming ignored entries.
  Error Outside(std::string_view what, std::string_view name) const {
    std::string text = fmt::format("the query {} {}, {}", what, Quote(name), kOutsideTail);
    // Ignored bare entries are appended to the refusal, so the user learns why a dataset they
    // listed did not count.
    if (!ignored_.empty()) {
      text = fmt::format(
          "{} (the allowed dataset entries {} were ignored because the data source has no default project to "
          "qualify them with; use the project.dataset form)",
          text, Quote(fmt::format("{}", fmt::join(ignored_, ", "))));
    }
    return Error::New(std::move(text));
  }

 private:
  std::unordered_set<std::string_view> projects_;
  std::unordered_set<std::string> datasets_;
  std::vector<std::string_view> ignored_;
  mutable std::string key_;  // a scope serves one check on one thread
};

Error Unverifiable(std::string_view why) {
  return Errorf(
      "could not verify what the query reads ({}): this data source restricts which datasets can be queried", why);
}

// INFORMATION_SCHEMA views over a whole organization or folder read far
// beyond any project or dataset.
bool IsOrganizationView(std::string_view view) {
  return sqllex::EndsWithUpper(view, "_BY_ORGANIZATION") || sqllex::EndsWithUpper(view, "_BY_FOLDER");
}

bool ContainsUpper(std::string_view s, std::string_view upper) {
  // The bound is written as i + size <= s.size() so that a needle longer than s runs no iteration
  // instead of underflowing; the result is then false.
  for (size_t i = 0; i + upper.size() <= s.size(); ++i) {
    if (sqllex::EqualsUpper(s.substr(i, upper.size()), upper)) return true;
  }
  return false;
}

Error OrganizationView(std::string_view name) {
  return Errorf(
      "the query reads {}, an organization- or folder-level INFORMATION_SCHEMA view, which this data source cannot "
      "limit to its allowed datasets",
      Quote(name));
}

// INFORMATION_SCHEMA views of one dataset, qualified by the dataset.
bool IsDatasetView(std::string_view view) {
  // Views that live in one dataset; only these make a lone qualifier surely a dataset rather than
  // a possible project.
  static constexpr std::string_view kViews[] = {
      "COLUMNS",          "COLUMN_FIELD_PATHS", "CONSTRAINT_COLUMN_USAGE", "KEY_COLUMN_USAGE", "MATERIALIZED_VIEWS",
      "PARAMETERS",       "PARTITIONS",         "ROUTINES",                "ROUTINE_OPTIONS",  "SEARCH_INDEXES",
      "SEARCH_INDEX_COLUMNS", "TABLES",         "TABLE_CONSTRAINTS",       "TABLE_OPTIONS",    "TABLE_SNAPSHOTS",
      "VECTOR_INDEXES",   "VECTOR_INDEX_COLUMNS", "VIEWS"};
  for (std::string_view v : kViews) {
    if (sqllex::EqualsUpper(view, v)) return true;
  }
  return false;
}

bool IsRegion(std::string_view qualifier) {
  // The size check requires at least one character after "REGION-", so a bare "region-" is taken
  // as a dataset name.
  return qualifier.size() > 7 && sqllex::EqualsUpper(qualifier.substr(0, 7), "REGION-");
}

std::string Joined(std::span<const std::string> parts) { return fmt::format("{}", fmt::join(parts, ".")); }

// An INFORMATION_SCHEMA reference: parts[k] is INFORMATION_SCHEMA. Its
// qualifiers are [project.](dataset | region-x), and without a project it
// resolves in the default project.
Error CheckInformationSchema(std::span<const std::string> parts, size_t k, bool after_expression,
                             std::string_view default_project, const Scope& scope) {
  const std::string name = Joined(parts);
  // Organization- and folder-level views are refused whatever their qualifiers, before anything is
  // resolved.
  if (k + 1 < parts.size() && IsOrganizationView(parts[k + 1])) return OrganizationView(name);
  // A path that follows a "." continues an expression, so its qualifiers are unknown; k > 2 means
  // more qualifiers than project.dataset.
  if (after_expression || k > 2) return Unverifiable(fmt::format("the qualifiers of {}", Quote(name)));
  std::string_view project = default_project;
  std::string_view dataset;
  // With k == 0 the view is in the default project with no dataset, so that project must be wholly
  // accessible. With k == 1 the qualifier is a dataset, unless it is a region. With k == 2,
  // parts[0] is the project. For example, p.region-us.INFORMATION_SCHEMA.JOBS resolves to project
  // p with no dataset.
  if (k >= 1) {
    std::string_view qualifier = parts[k - 1];
    if (!IsRegion(qualifier)) dataset = qualifier;
    if (k == 2) project = parts[0];
  }
  // With neither a qualifier nor a default project, the project cannot be resolved, so the
  // reference is refused.
  if (project.empty()) return Unverifiable(fmt::format("the project of {}", Quote(name)));
  if (!scope.Allows(project, dataset)) return scope.Outside("reads", name);
  // A lone qualifier of a view that is not a dataset's may name a project
  // (p.INFORMATION_SCHEMA.SCHEMATA): it must pass read either way.
  if (k == 1 && !dataset.empty() && !(k + 1 < parts.size() && IsDatasetView(parts[k + 1])) &&
      !scope.Allows(dataset, "")) {
    return scope.Outside("reads", name);
  }
  return {};
}

// A model path: [[project.]dataset.]model, unqualified parts from the
// default project.
Error CheckModel(std::span<const std::string> parts, std::string_view default_project, const Scope& scope) {
  const std::string name = Joined(parts);
  // More than project.dataset.model cannot be resolved.
  if (parts.size() > 3) return Unverifiable(fmt::format("the model {}", Quote(name)));
  std::string_view project = parts.size() == 3 ? std::string_view(parts[0]) : default_project;
  // The dataset is the part before the model name. "ds.m" resolves to (default project, "ds"); a
  // bare "m" has no dataset, so its project must be wholly accessible.
  std::string_view dataset = parts.size() >= 2 ? std::string_view(parts[parts.size() - 2]) : std::string_view();
  if (project.empty()) return Unverifiable(fmt::format("the project of model {}", Quote(name)));
  if (!scope.Allows(project, dataset)) return scope.Outside("uses model", name);
  return {};
}

bool IsName(const sqllex::Token& t) {
  return t.kind == sqllex::TokenKind::kIdentifier || t.kind == sqllex::TokenKind::kQuotedIdentifier;
}

Error CheckText(std::string_view text, std::string_view default_project, const Scope& scope) {
  auto lexed = sqllex::Lex(text);
  // A text that does not lex is refused, since nothing in it can be checked.
  if (!lexed) return Unverifiable(fmt::format("the text cannot be read: {}", lexed.error().message()));
  const std::vector<sqllex::Token>& tokens = *lexed;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (!IsName(tokens[i])) continue;
    // path collects the dotted name that starts at token i; path->last is the index of its final
    // token.
    auto path = sqllex::PathAt(tokens, i);
    if (path->bad_escape) return Unverifiable("a quoted name holds an unknown escape");
    const bool after_expression = i > 0 && sqllex::IsOperator(tokens[i - 1], ".");
    const size_t next = path->last + 1;
    // Matching only the last part followed by "(" also refuses qualified forms such as
    // x.EXTERNAL_QUERY(.
    const bool call = next < tokens.size() && sqllex::IsOperator(tokens[next], "(");
    if (call && sqllex::EqualsUpper(path->parts.back(), "EXTERNAL_QUERY")) {
      return Error::New(
          "EXTERNAL_QUERY is not allowed because this data source restricts which datasets can be queried: it reads "
          "a database through a connection, which the restriction cannot check");
    }
    // Only the first INFORMATION_SCHEMA part of a path is checked; its index k tells which parts
    // before it are qualifiers.
    for (size_t k = 0; k < path->parts.size(); ++k) {
      if (sqllex::EqualsUpper(path->parts[k], "INFORMATION_SCHEMA")) {
        VBQ_RETURN_IF_ERROR(CheckInformationSchema(path->parts, k, after_expression, default_project, scope));
        break;
      }
    }
    // MODEL name: a model argument of an ML function (MODEL is no reserved
    // word, so a column of that name followed by a keyword or operator is
    // not one).
    if (path->parts.size() == 1 && tokens[i].kind == sqllex::TokenKind::kIdentifier && !after_expression &&
        sqllex::EqualsUpper(tokens[i].text, "MODEL") && next < tokens.size() && IsName(tokens[next])) {
      // The name after MODEL may itself be dotted, so it is read as a full path.
      auto model = sqllex::PathAt(tokens, next);
      if (model->bad_escape) return Unverifiable("a quoted name holds an unknown escape");
      VBQ_RETURN_IF_ERROR(CheckModel(model->parts, default_project, scope));
    }
    // Skipping to the path's last token keeps its inner parts from being examined again as paths
    // of their own.
    i = path->last;
  }
  return {};
}

// Statement types are upper-case words.
bool IsTypeName(std::string_view type) {
  // The text is upper-cased before this test, so lower-case letters pass. Empty strings, digits,
  // other characters or more than 64 characters make the reported type unverifiable.
  if (type.empty() || type.size() > 64) return false;
  for (char c : type) {
    if (!((c >= 'A' && c <= 'Z') || c == '_')) return false;
  }
  return true;
}

}  // namespace

Error CheckAllowedDatasets(const rest::JobStatistics* stats, std::span<const std::string> accessible_projects,
                           std::span<const std::string> allowed_entries, std::string_view qualifying_project) {
  if (stats == nullptr) {
    return Error::New(
        "could not determine the tables referenced by the query: this data source restricts which datasets can be "
        "queried");
  }
  if (!stats->unexpected_shape.empty()) {
    return Unverifiable(fmt::format("the dry run answered statistics of an unexpected shape: {}",
                                    stats->unexpected_shape));
  }
  std::string type = stats->statement_type;
  // Only ASCII letters are upper-cased, so "select" matches SELECT.
  for (char& c : type) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  // Scripts and calls get a specific refusal before the general type tests.
  if (type == "SCRIPT" || type == "EXECUTE_IMMEDIATE" || type == "CALL") {
    return Error::New(
        "multi-statement scripts, EXECUTE IMMEDIATE and procedure calls are not supported because this data source "
        "restricts which datasets can be queried; run each statement as a separate query");
  }
  if (!IsTypeName(type)) {
    return Unverifiable(fmt::format("the dry run reported the statement type {}", Quote(stats->statement_type)));
  }
  // Any other well-formed type, such as INSERT or CREATE_TABLE, is refused outright.
  if (type != "SELECT") {
    return Errorf(
        "statement type {} is not allowed because this data source restricts which datasets can be queried; only "
        "queries can run",
        type);
  }
  // A SELECT that reports a DDL target does not match the expected shape, so it is refused rather
  // than interpreted.
  if (stats->ddl_target_table || stats->ddl_target_dataset || stats->ddl_target_routine) {
    return Unverifiable("the dry run reported a query with a DDL target");
  }
  // The limit is tested with >= because a list of exactly kMaxReferencedTables may be cut short by
  // the dry run; 50 listed tables are refused and 49 are checked.
  if (stats->referenced_tables.size() >= kMaxReferencedTables) {
    return Errorf(
        "the query references too many tables ({} or more) to verify dataset access for this data source; split it "
        "into smaller queries that each reference fewer tables",
        kMaxReferencedTables);
  }
  if (stats->referenced_routines.size() >= kMaxReferencedTables) {
    return Errorf(
        "the query references too many routines ({} or more) to verify dataset access for this data source; split "
        "it into smaller queries that each reference fewer routines",
        kMaxReferencedTables);
  }
  // The Scope is built only after the cheap rejections above have passed.
  const Scope scope(accessible_projects, allowed_entries, qualifying_project);
  for (const rest::TableReference& t : stats->referenced_tables) {
    // Even named in the job's own project, these read every project's.
    if (IsOrganizationView(t.table_id) && ContainsUpper(t.table_id, "INFORMATION_SCHEMA")) {
      return OrganizationView(fmt::format("{}.{}.{}", t.project_id, t.dataset_id, t.table_id));
    }
    if (scope.Allows(t.project_id, t.dataset_id)) continue;
    // The first table outside the scope ends the check; later references are not reported.
    return scope.Outside("references table", fmt::format("{}.{}.{}", t.project_id, t.dataset_id, t.table_id));
  }
  for (const rest::RoutineReference& r : stats->referenced_routines) {
    if (scope.Allows(r.project_id, r.dataset_id)) continue;
    return scope.Outside("references routine", fmt::format("{}.{}.{}", r.project_id, r.dataset_id, r.routine_id));
  }
  return {};
}

Error CheckStatementText(std::string_view text, std::string_view default_project,
                         std::span<const std::string> accessible_projects,
                         std::span<const std::string> allowed_entries, std::string_view qualifying_project) {
  return CheckText(text, default_project, Scope(accessible_projects, allowed_entries, qualifying_project));
}

Error WithListingFailure(const Error& check, const Error& listing) {
  // The listing failure is appended only when both failed; a passing check stays passing even when
  // the listing failed.
  if (check.ok() || listing.ok()) return check;
  return Errorf("{} (could not list accessible projects: {})", check.message(), listing.message());
}

Error CheckDryRun(const rest::Job& job, std::string_view text, std::string_view default_project,
                  const Result<std::vector<std::string>>& accessible_projects,
                  std::span<const std::string> allowed_entries, std::string_view qualifying_project) {
  static const std::vector<std::string> kNone;
  // A failed listing is checked as no accessible projects, so only allowed dataset entries can
  // grant access.
  const auto& projects = accessible_projects ? *accessible_projects : kNone;
  Error err = CheckAllowedDatasets(QueryStatisticsOf(job), projects, allowed_entries, qualifying_project);
  // The text check runs only when the statistics check passes, so the first refusal is the one
  // returned.
  if (err.ok()) err = CheckStatementText(text, default_project, projects, allowed_entries, qualifying_project);
  return accessible_projects ? err : WithListingFailure(err, accessible_projects.error());
}

Error EnforceAllowedDatasets(const Context& ctx, const rest::Client& client, const ConnectionSettings& settings,
                             std::string_view text, std::optional<int64_t>* estimated_bytes) {
  // An unrestricted connection skips the dry run entirely.
  if (!settings.restrict_to_accessible_datasets) return {};
  rest::QueryConfig cfg;
  cfg.query = std::string(text);
  cfg.labels = HeadersAsLabels(ctx, settings.headers);
  auto job = client.DryRun(ctx, cfg);
  // A failed dry run is returned as is, not wrapped as a downstream refusal.
  if (!job) return job.error();
  // estimated_bytes is left untouched when the dry run reported no bytes processed.
  if (estimated_bytes != nullptr && job->statistics.has_bytes_processed) {
    *estimated_bytes = job->statistics.total_bytes_processed;
  }
  // Without a listing callback, the accessible projects are an empty list rather than a failure.
  Result<std::vector<std::string>> projects =
      settings.accessible_projects ? settings.accessible_projects(ctx) : std::vector<std::string>{};
  // Unqualified names resolve in the job's project: the client's.
  Error err =
      CheckDryRun(*job, text, client.project(), projects, settings.additional_allowed_datasets, settings.project);
  // Every refusal, including one that says what could not be verified, is reported as a downstream
  // error.
  return err.ok() ? Error() : model::DownstreamError(err);
}

}  // namespace vbq::bigquery
