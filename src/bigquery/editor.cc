// The query editor's operations of a BigQuery data source, and the routes
// that answer them.
#include <fmt/format.h>

#include <algorithm>

#include "base/result.h"
#include "base/strings.h"
#include "bigquery/datasource.h"
#include "bigquery/errors.h"
#include "bigquery/macros.h"
#include "bigquery/restriction.h"
#include "googleauth/credentials.h"
#include "googleauth/routes.h"
#include "model/context_values.h"
#include "model/error_source.h"
#include "sql/datasource.h"

namespace vbq::bigquery {
namespace {

// Returns a pointer into the plugin config carried by ctx, or null when the request has no data
// source instance; callers read null differently: EditorAccess allows, AllowlistedDatasets falls
// back to listing, Projects and DefaultProject fail.
const model::DataSourceInstanceSettings* InstanceOf(const Context& ctx) {
  const auto& pc = model::PluginConfigFromContext(ctx);
  return pc.data_source_instance_settings ? &*pc.data_source_instance_settings : nullptr;
}

// A missing key reads as an empty string, so callers cannot tell an absent option from an empty
// one; Tables and Columns reject both alike.
std::string Option(const sql::Options& options, std::string_view key) {
  auto it = options.find(key);
  return it == options.end() ? std::string() : it->second;
}

// Project and dataset of a project.dataset entry: dataset ids hold no dots,
// project ids may (example.com:project).
std::optional<std::pair<std::string_view, std::string_view>> SplitEntry(std::string_view entry) {
  // Splitting at the last dot keeps dots inside the project: "example.com:proj.sales" gives
  // ("example.com:proj", "sales"). An entry with no dot gives nullopt and counts as a bare
  // dataset.
  size_t dot = entry.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return std::pair{entry.substr(0, dot), entry.substr(dot + 1)};
}

// The project bare allowed entries are qualified with, as on the query
// path: the default project, or for gce credentials their own project.
std::string QualifyingProject(const Context& ctx, const BigQuerySettings& settings) {
  // The GCE lookup runs only when no default project is set and the credentials are GCE; a failed
  // lookup yields an empty project, which EditorAccess never matches, so bare entries then allow
  // nothing.
  if (!settings.default_project.empty() || settings.authentication_type != kAuthGCE) return settings.default_project;
  auto project = googleauth::GCEDefaultProject(ctx, googleauth::scope::kBigQuery);
  return project ? *project : std::string();
}

}  // namespace

// ---- API -------------------------------------------------------------------

Result<std::vector<std::string>> API::ListDatasets(const Context& ctx) const {
  // Lists the datasets of the client's own project; a listing error is returned as it came,
  // without the response wrapping ListTables adds.
  VBQ_ASSIGN_OR_RETURN(auto datasets, Client->ListDatasets(ctx, Client->project()));
  std::vector<std::string> ids;
  ids.reserve(datasets.size());
  for (const auto& d : datasets) ids.push_back(d.dataset_id);
  return ids;
}

Result<std::vector<std::string>> API::ListTables(const Context& ctx, const std::string& dataset) const {
  auto tables = Client->ListTables(ctx, Client->project(), dataset);
  // The error is shaped as a response whose message names the dataset, so the editor shows which
  // listing failed.
  if (!tables)
    return Fail(ErrorAsResponse(ctx, tables.error(), fmt::format("Failed to list tables in dataset '{}'", dataset)));
  std::vector<std::string> ids;
  ids.reserve(tables->size());
  for (const auto& t : *tables) ids.push_back(t.reference.table_id);
  return ids;
}

Result<std::vector<std::string>> API::ListColumns(const Context& ctx, const std::string& dataset,
                                                  const std::string& table, bool orderable) const {
  // Reads the whole table metadata and derives the column names from its schema; orderable is
  // handed to ColumnsFromTableSchema unchanged.
  auto md = Client->GetTable(ctx, {Client->project(), dataset, table});
  if (!md) return Fail(ErrorAsResponse(ctx, md.error(), fmt::format("Failed to retrieve {} table columns", table)));
  return ColumnsFromTableSchema(md->schema, orderable);
}

Result<TableMetadataResponse> API::GetTableSchema(const Context& ctx, const std::string& dataset,
                                                  const std::string& table) const {
  auto md = Client->GetTable(ctx, {Client->project(), dataset, table});
  // Unlike ListColumns, the failure is plain error text with the table name in front, not a
  // response-shaped error.
  if (!md) return Fail(Errorf("Failed to retrieve {} table metadata: {}", table, md.error()));
  return TableMetadataFrom(*md);
}

// A failed dry run is not a failing result: it comes back as a response with is_error and the
// error text, so the route answers it with a normal body.
ValidateQueryResponse API::ValidateQuery(const Context& ctx, const std::string& sql) const {
  ValidateQueryResponse out;
  out.query = sql;
  rest::QueryConfig cfg;
  cfg.query = sql;
  auto job = Client->DryRun(ctx, cfg);
  if (!job) {
    out.is_error = true;
    out.error = job.error().str();
    return out;
  }
  out.is_valid = true;
  out.job = std::move(*job);
  return out;
}

Result<std::vector<Project>> ResourceManagerService::SearchProjects(const Context& ctx) const {
  // A service built without an HTTP client fails here rather than at the request.
  if (!http) return Failf("resource manager service not initialized");
  VBQ_ASSIGN_OR_RETURN(auto resp, http->Get(ctx, endpoint + "/projects:search"));
  std::string body;
  if (resp.body) {
    // The body is read only when one exists; otherwise parsing and error reporting see an empty
    // string.
    VBQ_ASSIGN_OR_RETURN(body, httpclient::ReadAll(*resp.body));
  }
  // The status is checked before parsing, so a non-2xx answer is reported from its body as a
  // Google API error even when that body is not JSON.
  if (resp.status < 200 || resp.status >= 300) return Fail(googleapi::ErrorFromResponse(resp.status, body));
  auto doc = json::Parse(body);
  if (!doc) return Fail(Wrap(doc.error(), "resource manager: reading the project search"));
  std::vector<Project> out;
  // A document that is not an object is treated like one without a projects field and yields an
  // empty list.
  const json::Json* list = doc->is_object() ? json::Find(*doc, "projects") : nullptr;
  if (list == nullptr || list->is_null()) return out;  // omitted when there are none
  if (!list->is_array()) {
    return Fail(model::DownstreamErrorf("resource manager: projects is {}, not a list", json::TypeName(*list)));
  }
  // One malformed entry fails the whole search; no partial list is returned.
  for (size_t i = 0; i < list->size(); ++i) {
    const json::Json& p = (*list)[i];
    if (!p.is_object()) {
      return Fail(model::DownstreamErrorf("resource manager: projects[{}] is {}, not an object", i, json::TypeName(p)));
    }
    Project project;
    json::ObjectReader r(p);
    // Both reads are chained and their error is checked once, after the pair.
    r.Read("projectId", &project.project_id).Read("displayName", &project.display_name);
    if (Error e = r.error(); !e.ok()) return Fail(model::DownstreamError(Wrap(e, "resource manager: projects")));
    out.push_back(std::move(project));
  }
  return out;
}

// Adds the project of every project.dataset allowlist entry that the search did not return, using
// its id as display name too; bare entries are skipped. Example: projects [a] and entries "b.x",
// "b.y", "z" give [a, b], since the second b entry finds the b just appended.
std::vector<Project> AppendAllowlistProjects(std::vector<Project> projects, const BigQuerySettings& settings) {
  if (!settings.restrict_to_accessible_datasets) return projects;
  for (const std::string& entry : ParseAllowedDatasets(settings.additional_allowed_datasets)) {
    auto split = SplitEntry(entry);
    if (!split) continue;
    std::string project(split->first);
    bool listed =
        std::any_of(projects.begin(), projects.end(), [&](const Project& p) { return p.project_id == project; });
    if (!listed) projects.push_back({project, project});
  }
  return projects;
}

// ---- BigQueryDatasource: the editor ------------------------------------------

Result<std::shared_ptr<ResourceManagerService>> BigQueryDatasource::ResourceManagerFor(
    const Context& ctx, const model::DataSourceInstanceSettings& instance, const BigQuerySettings& settings) {
  // The service is created on first use for the instance uid and then looked up again, so a
  // creation that reports success but stores nothing still fails below.
  if (!GetResourceManagerService(instance.uid)) {
    VBQ_RETURN_IF_ERROR(CreateResourceManagerService(ctx, instance.uid, instance, settings));
  }
  auto service = GetResourceManagerService(instance.uid);
  if (!service) return Failf("resource manager service not initialized");
  return service;
}

Result<std::vector<std::string>> BigQueryDatasource::AccessibleProjects(
    const Context& ctx, const model::DataSourceInstanceSettings& instance, const BigQuerySettings& settings) {
  // With OAuth passthrough only the default project counts as accessible; neither the search nor
  // the cache is used.
  if (settings.oauth_passthrough_enabled) return std::vector<std::string>{settings.default_project};
  {
    // The lock covers only the cache lookup; the search below runs unlocked, so two callers
    // missing at once both search and the later store wins.
    std::lock_guard lock(accessible_projects_mu_);
    auto it = accessible_projects_cache_.find(instance.uid);
    // An entry is fresh while less than kAccessibleProjectsTTL has passed since it was stored; a
    // stale entry triggers a new search.
    if (it != accessible_projects_cache_.end() && clock() - it->second.fetched_at < kAccessibleProjectsTTL) {
      return it->second.projects;
    }
  }
  VBQ_ASSIGN_OR_RETURN(auto service, ResourceManagerFor(ctx, instance, settings));
  // A failed search returns before the store, so errors are never cached and the next call
  // searches again.
  VBQ_ASSIGN_OR_RETURN(auto found, service->SearchProjects(ctx));
  std::vector<std::string> ids;
  ids.reserve(found.size());
  for (auto& p : found) ids.push_back(std::move(p.project_id));
  std::lock_guard lock(accessible_projects_mu_);
  // The stored time is taken after the search finished, so the entry's age is counted from the end
  // of the search.
  accessible_projects_cache_[instance.uid] = {ids, clock()};
  return ids;
}

// Gives the allowlisted datasets of project only when that project is not among the accessible
// ones; nullopt tells Datasets to list through the API. Example: entries "p.a", "p.b", "q.c" with
// p inaccessible give [a, b].
std::optional<std::vector<std::string>> BigQueryDatasource::AllowlistedDatasets(const Context& ctx,
                                                                                const std::string& project) {
  const model::DataSourceInstanceSettings* instance = InstanceOf(ctx);
  if (instance == nullptr) return std::nullopt;
  auto settings = LoadSettings(*instance, logger.FromContext(ctx));
  if (!settings || !settings->restrict_to_accessible_datasets) return std::nullopt;
  std::vector<std::string> datasets;
  for (const std::string& entry : ParseAllowedDatasets(settings->additional_allowed_datasets)) {
    // Bare entries carry no project and are ignored here, unlike in EditorAccess, which qualifies
    // them.
    if (auto split = SplitEntry(entry); split && split->first == project) datasets.emplace_back(split->second);
  }
  if (datasets.empty()) return std::nullopt;
  // If listing the accessible projects fails, the allowlist answer is used, since the project
  // cannot be shown to be accessible.
  auto accessible = AccessibleProjects(ctx, *instance, *settings);
  if (accessible && std::find(accessible->begin(), accessible->end(), project) != accessible->end()) {
    return std::nullopt;
  }
  return datasets;
}

// An allowlisted answer skips building an API client and the dataset listing altogether.
Result<std::vector<std::string>> BigQueryDatasource::Datasets(const Context& ctx, const DatasetsArgs& args) {
  if (auto allowed = AllowlistedDatasets(ctx, args.project)) return std::move(*allowed);
  VBQ_ASSIGN_OR_RETURN(auto api, GetApi(ctx, args.project, args.location));
  return api->ListDatasets(ctx);
}

// Allows the editor to read project.dataset when the restriction is off, the project is
// accessible, or an allowlist entry names it. Example: with qualifying project "home", entry
// "sales" allows home.sales and "other.logs" allows other.logs.
Error BigQueryDatasource::EditorAccess(const Context& ctx, const std::string& project, const std::string& dataset) {
  const model::DataSourceInstanceSettings* instance = InstanceOf(ctx);
  if (instance == nullptr) return {};
  auto settings = LoadSettings(*instance, logger.FromContext(ctx));
  // Settings that fail to load refuse access, whereas a missing instance allows it.
  if (!settings) return settings.error();
  if (!settings->restrict_to_accessible_datasets) return {};
  auto accessible = AccessibleProjects(ctx, *instance, *settings);
  if (accessible && std::find(accessible->begin(), accessible->end(), project) != accessible->end()) return {};
  const std::string qualifying = QualifyingProject(ctx, *settings);
  for (const std::string& entry : ParseAllowedDatasets(settings->additional_allowed_datasets)) {
    auto split = SplitEntry(entry);
    std::string_view p = split ? split->first : std::string_view(qualifying);
    std::string_view d = split ? split->second : std::string_view(entry);
    // An empty project never matches, so bare entries allow nothing when no qualifying project is
    // known.
    if (!p.empty() && p == project && d == dataset) return {};
  }
  Error refused = Errorf(
      "dataset {} is outside the projects accessible to this data source and not in its additional allowed datasets",
      Quote(fmt::format("{}.{}", project, dataset)));
  // When the accessible projects could not be listed, the refusal also carries that listing
  // failure, because the project might in fact have been accessible.
  return model::DownstreamError(accessible ? refused : WithListingFailure(refused, accessible.error()));
}

Result<TableMetadataResponse> BigQueryDatasource::TableSchema(const Context& ctx, const TableSchemaArgs& args) {
  // The access check runs before any API client is built, so a refused dataset causes no BigQuery
  // call.
  VBQ_RETURN_IF_ERROR(EditorAccess(ctx, args.project, args.dataset));
  VBQ_ASSIGN_OR_RETURN(auto api, GetApi(ctx, args.project, args.location));
  return api->GetTableSchema(ctx, args.dataset, args.table);
}

Result<ValidateQueryResponse> BigQueryDatasource::ValidateQuery(const Context& ctx, ValidateQueryArgs args) {
  // The range is stored in the query itself because Interpolate receives only the query.
  args.query.time_range = args.range;
  VBQ_ASSIGN_OR_RETURN(auto api, GetApi(ctx, args.project, args.location));
  // A macro failure is answered as an is_error response, like a failed dry run, not as a failing
  // request.
  auto [sql, err] = Interpolate(args.query);
  if (!err.ok()) {
    ValidateQueryResponse out;
    out.is_error = true;
    out.error = fmt::format("Could not apply macros: {}", err.message());
    return out;
  }
  ValidateQueryResponse out = api->ValidateQuery(ctx, sql);
  const model::DataSourceInstanceSettings* instance = InstanceOf(ctx);
  // The dataset restriction is applied only to a dry run that passed and to a request that carries
  // an instance.
  if (!out.is_valid || instance == nullptr) return out;
  auto settings = LoadSettings(*instance, logger.FromContext(ctx));
  if (!settings || !settings->restrict_to_accessible_datasets) return out;
  // The same check as before a query runs; the dry run ran in the API
  // client's project, where unqualified names resolve.
  Error refused = CheckDryRun(*out.job, sql, api->Client->project(), AccessibleProjects(ctx, *instance, *settings),
                              ParseAllowedDatasets(settings->additional_allowed_datasets),
                              QualifyingProject(ctx, *settings));
  // A refused query is answered as invalid with the refusal text, even though BigQuery accepted
  // it.
  if (!refused.ok()) {
    out.is_valid = false;
    out.is_error = true;
    out.error = refused.str();
    // Not even the result schema of what may not be read.
    out.job.reset();
  }
  return out;
}

// Lists the projects for the editor's picker, always with the allowlist's projects appended when
// the restriction is on.
Result<std::vector<Project>> BigQueryDatasource::Projects(const Context& ctx, const ProjectsArgs& args) {
  const model::DataSourceInstanceSettings* instance = InstanceOf(ctx);
  if (instance == nullptr) return Failf("missing datasource settings in context");
  VBQ_ASSIGN_OR_RETURN(auto settings, LoadSettings(*instance, logger.FromContext(ctx)));
  // Under passthrough the answer is built from settings alone, before the uid check and without a
  // search.
  if (settings.oauth_passthrough_enabled) {
    return AppendAllowlistProjects({{settings.default_project, settings.default_project}}, settings);
  }
  // The uid is compared only when the request gives one, so the health check's empty arguments
  // pass.
  if (!args.datasource_uid.empty() && args.datasource_uid != instance->uid) return Failf("datasource UID mismatch");
  VBQ_ASSIGN_OR_RETURN(auto service, ResourceManagerFor(ctx, *instance, settings));
  // The search outlives a cancelled editor request, as a listing does.
  VBQ_ASSIGN_OR_RETURN(auto found, service->SearchProjects(Context::Background()));
  return AppendAllowlistProjects(std::move(found), settings);
}

// Under passthrough, or with any non-GCE credentials, the configured default project is returned
// even when it is empty.
Result<std::string> BigQueryDatasource::DefaultProject(const Context& ctx) {
  const model::DataSourceInstanceSettings* instance = InstanceOf(ctx);
  if (instance == nullptr) return Failf("missing datasource settings in context");
  VBQ_ASSIGN_OR_RETURN(auto settings, LoadSettings(*instance, logger.FromContext(ctx)));
  if (!settings.oauth_passthrough_enabled && settings.authentication_type == kAuthGCE &&
      settings.default_project.empty()) {
    return googleauth::GCEDefaultProject(ctx, googleauth::scope::kBigQuery);
  }
  return settings.default_project;
}

// Reuses Projects as a health probe: nullopt means it passed; a failure becomes an error result
// whose message carries the error's category and whose details carry the full error text.
std::optional<model::CheckHealthResult> BigQueryDatasource::CheckHealthProjects(const Context& ctx,
                                                                                const model::CheckHealthRequest&) {
  auto projects = Projects(ctx, ProjectsArgs{});
  if (projects) return std::nullopt;
  const Error& err = projects.error();
  const ConnectionErrorCategory category = CategorizeConnectionError(err);
  logger.FromContext(ctx).Warn("BigQuery resource manager check failed", {"category", category});
  model::CheckHealthResult result;
  result.status = model::HealthStatus::kError;
  result.message = fmt::format("[{}] Error connecting to resource manager: {}", category, err.message());
  // If the details cannot be serialized, the result is sent without them.
  if (auto details = json::Dump(json::Json{{"verboseMessage", err.str()}})) result.json_details = std::move(*details);
  return result;
}

// The framework's completion answers.

Result<std::vector<std::string>> BigQueryDatasource::Schemas(const Context&, const sql::Options&) {
  // The completion's schema level is answered with an empty list.
  return std::vector<std::string>{};
}

// Both project and dataset are required, and the access check runs before the client for that
// project is built.
Result<std::vector<std::string>> BigQueryDatasource::Tables(const Context& ctx, const sql::Options& options) {
  const std::string project = Option(options, "project"), dataset = Option(options, "dataset");
  if (project.empty() || dataset.empty()) return Failf("project and dataset must be specified");
  VBQ_RETURN_IF_ERROR(EditorAccess(ctx, project, dataset));
  VBQ_ASSIGN_OR_RETURN(auto api, GetApi(ctx, project, Option(options, "location")));
  return api->ListTables(ctx, dataset);
}

Result<std::vector<std::string>> BigQueryDatasource::Columns(const Context& ctx, const sql::Options& options) {
  const std::string project = Option(options, "project"), dataset = Option(options, "dataset"),
                    table = Option(options, "table");
  if (project.empty() || dataset.empty() || table.empty()) return Failf("missing required arguments");
  VBQ_RETURN_IF_ERROR(EditorAccess(ctx, project, dataset));
  VBQ_ASSIGN_OR_RETURN(auto api, GetApi(ctx, project, Option(options, "location")));
  // isOrderable is parsed only after the access check and client creation; a value that does not
  // parse fails the request.
  auto orderable = ParseBool(Option(options, "isOrderable"));
  if (!orderable) return Failf("Failed to parse isOrderable: {}", orderable.error());
  return api->ListColumns(ctx, dataset, table, *orderable);
}

// ---- Routes ----------------------------------------------------------------

namespace {

// A route that decodes its body into Args and answers op's result, or the
// error under its context text.
template <typename Args, typename Op>
resource::HttpHandler JSONRoute(std::string_view parsing, std::string_view failing, Op op) {
  // The body is decoded into default-constructed Args; a decoding failure is answered under the
  // parsing text and an op failure under the failing text, otherwise the result is sent as JSON.
  return [parsing, failing, op = std::move(op)](resource::ResponseWriter& w, const resource::HttpRequest& r) {
    Args args;
    if (Error e = UnmarshalBody(r.body, &args); !e.ok()) return SendErrorResponse(r.ctx, e, parsing, w);
    auto result = op(r.ctx, std::move(args));
    if (!result) return SendErrorResponse(r.ctx, result.error(), failing, w);
    SendResponse(r.ctx, ToJSON(*result), w);
  };
}

}  // namespace

// Each handler holds its own shared_ptr to bq, so the datasource lives as long as any registered
// route does.
void RegisterEditorRoutes(sql::CustomRoutes& routes, const std::shared_ptr<BigQueryDatasource>& bq) {
  // This route reads no body; a failed lookup is sent through SendResponse as a failed result
  // instead of through SendErrorResponse.
  routes["/defaultProjects"] = [bq](resource::ResponseWriter& w, const resource::HttpRequest& r) {
    auto project = bq->DefaultProject(r.ctx);
    SendResponse(r.ctx, project ? Result<json::Json>(json::Json(*project)) : Fail(project.error()), w);
  };
  routes["/datasets"] =
      JSONRoute<DatasetsArgs>("parsing datasets request body", "fetching BigQuery datasets",
                              [bq](const Context& ctx, DatasetsArgs args) { return bq->Datasets(ctx, args); });
  routes["/dataset/table/schema"] =
      JSONRoute<TableSchemaArgs>("parsing table schema request body", "fetching BigQuery table schema",
                                 [bq](const Context& ctx, TableSchemaArgs args) { return bq->TableSchema(ctx, args); });
  routes["/validateQuery"] = JSONRoute<ValidateQueryArgs>(
      "parsing validate query request body", "validating BigQuery query",
      [bq](const Context& ctx, ValidateQueryArgs args) { return bq->ValidateQuery(ctx, std::move(args)); });
  routes["/projects"] =
      JSONRoute<ProjectsArgs>("parsing projects request body", "fetching BigQuery projects",
                              [bq](const Context& ctx, ProjectsArgs args) { return bq->Projects(ctx, args); });
}

}  // namespace vbq::bigquery
