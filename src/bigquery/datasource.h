// The BigQuery data source: the driver the SQL framework runs on. It turns
// instance settings and per-query connection arguments into database
// handles backed by BigQuery clients, builds the authenticated HTTP clients
// towards Google, and keeps the clients of one instance for reuse.
//
//   auto instance = NewDatasource(ctx, settings);  // the instance factory
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/logger.h"
#include "base/lru_map.h"
#include "base/result.h"
#include "bigquery/driver.h"
#include "bigquery/resources.h"
#include "bigquery/rest/client.h"
#include "bigquery/settings.h"
#include "bigquery/storage/client.h"
#include "httpclient/client.h"
#include "httpclient/options.h"
#include "instance/instance.h"
#include "model/model.h"
#include "sql/driver.h"
#include "sql/routes.h"

namespace vbq::bigquery {

// What a BigQuery client is created with.
struct BigQueryClientOptions {
  std::shared_ptr<const httpclient::Client> http;
  // The REST root; empty: the Google BigQuery root in force.
  std::string endpoint;
};

using BigQueryFactory = std::function<Result<std::shared_ptr<rest::Client>>(
    const Context& ctx, const std::string& project, const BigQueryClientOptions& options)>;

// The BigQuery client constructor.
Result<std::shared_ptr<rest::Client>> NewBigQueryClient(const Context& ctx, const std::string& project,
                                                        const BigQueryClientOptions& options);

// The environment variable, set by whoever runs the host (never by a data
// source), that lists further hosts a serviceEndpoint may name: comma-
// separated "host", "host:port" or "*.suffix" entries, for HTTPS (plain
// HTTP only to loopback hosts).
inline constexpr const char* kAllowedServiceEndpointsEnv = "VBQ_ALLOWED_SERVICE_ENDPOINTS";

// The REST root of a configured service endpoint ("/bigquery/v2" added to a
// bare origin). The data source's access token goes there, so only HTTPS
// Google API hosts (*.googleapis.com) are accepted, plus the BigQuery origin
// the process environment points at and the hosts of
// kAllowedServiceEndpointsEnv (allowed_hosts: its value); anything else
// fails with kErrServiceEndpointNotAllowed in the chain.
Result<std::string> ServiceEndpointURL(std::string_view configured);
Result<std::string> ServiceEndpointURL(std::string_view configured, std::string_view allowed_hosts);

// The BigQuery operations of the query editor over one client (its project
// and default location).
class API {
 public:
  explicit API(std::shared_ptr<rest::Client> client, std::shared_ptr<const storage::Client> storage = nullptr)
      : Client(std::move(client)), Storage(std::move(storage)) {}
  std::shared_ptr<rest::Client> Client;
  // Set for connections with enableStorageAPI.
  std::shared_ptr<const storage::Client> Storage;

  // Ids of every dataset of the client's project, across all pages.
  Result<std::vector<std::string>> ListDatasets(const Context& ctx) const;
  // Ids of every table of dataset; a failure's text is the JSON of its
  // error answer.
  Result<std::vector<std::string>> ListTables(const Context& ctx, const std::string& dataset) const;
  // Column names of a table (ColumnsFromTableSchema); failures as for
  // ListTables.
  Result<std::vector<std::string>> ListColumns(const Context& ctx, const std::string& dataset, const std::string& table,
                                               bool orderable) const;
  Result<TableMetadataResponse> GetTableSchema(const Context& ctx, const std::string& dataset,
                                               const std::string& table) const;
  // A dry run of sql (no labels, no billing limit): valid with its
  // statistics, or the error; query is sql either way.
  ValidateQueryResponse ValidateQuery(const Context& ctx, const std::string& sql) const;
  void SetLocation(std::string location) const { Client->SetLocation(std::move(location)); }
};

// A Cloud Resource Manager v3 client: the HTTP client and root its project
// search uses.
struct ResourceManagerService {
  std::shared_ptr<const httpclient::Client> http;
  std::string endpoint;  // e.g. https://cloudresourcemanager.googleapis.com/v3

  // The first page of projects the credentials can see, in the service's
  // order (one call: enough for the editor and the restriction, and cheap).
  Result<std::vector<Project>> SearchProjects(const Context& ctx) const;
};

// Entries of each per-instance client cache (database handles by
// connection key, BigQuery clients by connection and API client key): past
// it the least recently used goes, and with its last user its client and
// that client's connections.
inline constexpr size_t kMaxCachedClients = 64;

// How long a data source trusts its last project search.
inline constexpr std::chrono::seconds kAccessibleProjectsTTL{300};

// The driver behind one data source instance (NewDatasource makes one per
// instance). Thread-safe: Connect, GetApi and the Completable calls run
// concurrently from the instance's QueryData, CheckHealth and CallResource;
// bqFactory and logger are set once, before the first Connect. It has no
// Dispose of its own: the instance's Dispose closes the handles that its
// connection cache holds.
class BigQueryDatasource final : public sql::Driver, public sql::Completable, public sql::QueryErrorMutator {
 public:
  BigQueryDatasource();

  // sql::Driver
  Result<sql::DBPtr> Connect(const Context& ctx, const model::DataSourceInstanceSettings& settings,
                             std::optional<std::string_view> args) override;
  sql::DriverSettings Settings(const Context& ctx, const model::DataSourceInstanceSettings& settings) override;
  std::vector<frame::Converter> Converters() override { return {}; }
  sql::Macros Macros() override { return {}; }
  frame::FillMissing FillMode() const { return {.mode = frame::FillMode::kNull}; }

  // sql::QueryErrorMutator
  Error MutateQueryError(const Error& err) override;

  // sql::Completable
  Result<std::vector<std::string>> Schemas(const Context& ctx, const sql::Options& options) override;
  Result<std::vector<std::string>> Tables(const Context& ctx, const sql::Options& options) override;
  Result<std::vector<std::string>> Columns(const Context& ctx, const sql::Options& options) override;

  // The API of the request's instance for project and location; errors
  // are returned unclassified.
  Result<std::shared_ptr<API>> GetApi(const Context& ctx, const std::string& project, const std::string& location);
  std::shared_ptr<ResourceManagerService> GetResourceManagerService(const std::string& uid) const;
  Error CreateResourceManagerService(const Context& ctx, const std::string& uid,
                                     const model::DataSourceInstanceSettings& instance,
                                     const BigQuerySettings& settings);
  // The instance's Resource Manager client, created on first use.
  Result<std::shared_ptr<ResourceManagerService>> ResourceManagerFor(const Context& ctx,
                                                                     const model::DataSourceInstanceSettings& instance,
                                                                     const BigQuerySettings& settings);

  // The editor's operations (the routes answer with their results).
  Result<std::vector<std::string>> Datasets(const Context& ctx, const DatasetsArgs& args);
  Result<TableMetadataResponse> TableSchema(const Context& ctx, const TableSchemaArgs& args);
  Result<ValidateQueryResponse> ValidateQuery(const Context& ctx, ValidateQueryArgs args);
  Result<std::vector<Project>> Projects(const Context& ctx, const ProjectsArgs& args);
  // The default project the editor starts with.
  Result<std::string> DefaultProject(const Context& ctx);

  // The project ids the instance's credentials can list (the first page of
  // the project search), cached per instance for kAccessibleProjectsTTL;
  // with OAuth pass-through only the default project.
  Result<std::vector<std::string>> AccessibleProjects(const Context& ctx,
                                                      const model::DataSourceInstanceSettings& instance,
                                                      const BigQuerySettings& settings);
  // For a restricted data source: the allowed datasets of project when
  // the project itself is not accessible; nullopt when the project is
  // listed normally.
  std::optional<std::vector<std::string>> AllowlistedDatasets(const Context& ctx, const std::string& project);
  // With restriction on, whether the editor may show a dataset's tables and
  // schemas: none when the project is accessible or project.dataset is
  // allowed, else the refusal (downstream).
  Error EditorAccess(const Context& ctx, const std::string& project, const std::string& dataset);

  // The last word of a health check: the project search must work.
  std::optional<model::CheckHealthResult> CheckHealthProjects(const Context& ctx, const model::CheckHealthRequest& req);

  // An HTTP client towards Google for route (a route of the token table).
  Result<std::shared_ptr<httpclient::Client>> NewHTTPClient(std::string_view route, const BigQuerySettings& settings,
                                                            httpclient::Options options) const;
  // The "GoogleAuthentication" middleware for route and the settings'
  // authentication type.
  Result<httpclient::MiddlewarePtr> GetMiddleware(std::string_view route, const BigQuerySettings& settings) const;
  // The credentials the BigQuery HTTP client sends (its token middleware,
  // or the user's forwarded ones), as the authorization value of a call:
  // the Storage Read API gets the same for every authentication type.
  Result<storage::TokenSource> StorageTokenSource(const BigQuerySettings& settings, httpclient::Options options) const;

  // Replaceable for tests; set before the first Connect.
  BigQueryFactory bqFactory = NewBigQueryClient;
  log::Logger logger = log::Default();
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;

  // Inspection for tests.
  size_t ConnectionCount() const;
  size_t ApiClientCount() const;

 private:
  struct Conn {
    sql::DBPtr db;
    std::shared_ptr<bigquery::Driver> driver;
  };
  // A BigQuery client for project with its default job location, on an
  // authenticated HTTP client and the configured endpoint; the use of a
  // custom endpoint is logged to log_endpoint when given.
  Result<std::shared_ptr<rest::Client>> NewClient(const Context& ctx, const BigQuerySettings& settings,
                                                  httpclient::Options http_options, const std::string& project,
                                                  const std::string& location, const log::Logger* log_endpoint) const;

  // The token middleware of route for these settings, made once per
  // instance: every client of the instance shares its token cache, so a new
  // location or project costs no token exchange.
  Result<httpclient::MiddlewarePtr> SharedMiddleware(std::string_view route, const BigQuerySettings& settings) const;

  // Guards connections_, api_clients_; not held while a client or handle is
  // made, so two first uses of one key may both make one (the last is kept).
  mutable std::mutex maps_mu_;
  LruMap<std::string, Conn> connections_{kMaxCachedClients};
  LruMap<std::string, std::shared_ptr<API>> api_clients_{kMaxCachedClients};
  // Job sharing and the job limit of this instance (its settings are
  // fixed for its life: a change makes a new instance).
  std::shared_ptr<JobCoordinator> jobs_;

  mutable std::mutex middlewares_mu_;  // guards middlewares_
  mutable std::map<std::string, httpclient::MiddlewarePtr, std::less<>> middlewares_;

  mutable std::shared_mutex resource_manager_services_mu_;  // guards resource_manager_services_
  std::map<std::string, std::shared_ptr<ResourceManagerService>, std::less<>> resource_manager_services_;

  struct AccessibleProjectsEntry {
    std::vector<std::string> projects;
    std::chrono::steady_clock::time_point fetched_at;
  };
  // Two misses at once both search; the later store wins.
  mutable std::mutex accessible_projects_mu_;  // guards accessible_projects_cache_
  std::map<std::string, AccessibleProjectsEntry, std::less<>> accessible_projects_cache_;
};

// The appended projects of a restricted data source: every project named
// by an allowed project.dataset entry that the list lacks.
std::vector<Project> AppendAllowlistProjects(std::vector<Project> projects, const BigQuerySettings& settings);

// The instance factory: a SQL framework instance around a new
// BigQueryDatasource.
Result<std::shared_ptr<instance::Instance>> NewDatasource(const Context& ctx,
                                                          const model::DataSourceInstanceSettings& settings);

// The editor routes ("/defaultProjects", "/datasets",
// "/dataset/table/schema", "/validateQuery", "/projects") answered by bq.
void RegisterEditorRoutes(sql::CustomRoutes& routes, const std::shared_ptr<BigQueryDatasource>& bq);

}  // namespace vbq::bigquery
