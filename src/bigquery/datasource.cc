/*
 * Builds and caches BigQuery connections for one data source instance, and decides which service
 * endpoints may receive the instance's Google access token. Connect loads the settings, fills in
 * the project from GCE when it is empty, checks the location and project id, and makes sure the
 * instance has a Resource Manager service. It then returns a live cached handle or opens a new one
 * on a REST client and an optional Storage Read client. maps_mu_ guards both LRU caches but is
 * released while clients are built, so evicted entries are destroyed only after the lock is
 * released. Token middlewares are shared per instance through SharedMiddleware, so every client
 * reuses one token cache.
 */
#include "bigquery/datasource.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/result.h"
#include "base/strings.h"
#include "bigquery/errors.h"
#include "bigquery/ids.h"
#include "bigquery/macros.h"
#include "googleauth/credentials.h"
#include "googleauth/endpoints.h"
#include "googleauth/routes.h"
#include "googleauth/token_provider.h"
#include "httpclient/middleware.h"
#include "httpclient/url.h"
#include "model/context_values.h"
#include "sql/datasource.h"

namespace vbq::bigquery {
namespace {

// The connection key includes the storage flag, so a handle with the Storage Read API and one
// without never share an entry; e.g. uid "u1", location "US", project "p", storage on gives
// "u1/US:p:true".
std::string ConnectionKey(const std::string& uid, const ConnectionSettings& cs) {
  return fmt::format("{}/{}:{}:{}", uid, cs.location, cs.project, cs.enable_storage_api);
}

// The API client key has no storage flag: "u1/US:p". API entries stored by Connect use the
// connection key instead, so GetApi does not find them.
std::string ApiClientKey(const std::string& uid, const std::string& location, const std::string& project) {
  return fmt::format("{}/{}:{}", uid, location, project);
}

// Parsed by the transport's own parser, so the host checked is the host
// connected to.
using httpclient::ParseURL;
using httpclient::RedactedURL;
using httpclient::URL;

// Only HTTPS is accepted, and the host must be googleapis.com itself or end in ".googleapis.com".
// The leading dot keeps a host such as "xgoogleapis.com" out. The port is not checked.
bool GoogleAPIHost(const URL& o) {
  return o.scheme == "https" && (o.host == "googleapis.com" || o.host.ends_with(".googleapis.com"));
}

// Matching is purely textual: "localhost", the bracketed IPv6 loopback, or any host whose text
// starts with "127.".
bool LoopbackHost(std::string_view host) {
  return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

// Whether the allow-list (comma-separated "host", "host:port" or "*.suffix"
// entries, an "https://" or "http://" before them ignored) names the
// origin. Plain HTTP only ever reaches loopback hosts.
bool ListedHost(const URL& o, std::string_view list) {
  // The scheme gate runs before the list is read, so a plain-HTTP origin on a non-loopback host is
  // refused even when the list names it.
  if (o.scheme != "https" && !(o.scheme == "http" && LoopbackHost(o.host))) return false;
  constexpr size_t kMaxEntries = 100;
  size_t seen = 0;
  // The loop allows start == size, so an empty list or a trailing comma yields one last empty
  // entry, which the emptiness check skips. Only the first 100 entries are ever examined.
  for (size_t start = 0; start <= list.size() && seen < kMaxEntries; ++seen) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string entry(list.substr(start, comma - start));
    // When an entry is all blanks, find_first_not_of returns npos; clamping it to the size erases
    // the whole entry.
    entry.erase(0, std::min(entry.find_first_not_of(" \t"), entry.size()));
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.pop_back();
    start = comma + 1;
    for (std::string_view scheme : {"https://", "http://"}) {
      if (entry.starts_with(scheme)) entry.erase(0, scheme.size());
    }
    while (!entry.empty() && entry.back() == '/') entry.pop_back();
    std::transform(entry.begin(), entry.end(), entry.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // An entry with a path, user info, query, fragment or inner space is skipped whole rather than
    // partly matched.
    if (entry.empty() || entry.find_first_of("/@?# ") != std::string::npos) continue;
    std::string_view host = entry, port;
    // The split is on the last colon unless the entry ends in ']'. So "[::1]" stays whole,
    // "[::1]:8443" gives host "[::1]" and port "8443", and "api.corp:443" gives "api.corp" and
    // "443".
    if (size_t colon = entry.rfind(':'); colon != std::string::npos && entry.back() != ']') {
      host = std::string_view(entry).substr(0, colon);
      port = std::string_view(entry).substr(colon + 1);
    }
    // An entry without a port matches any port; one with a port must equal the origin's
    // EffectivePort string.
    if (!port.empty() && port != o.EffectivePort()) continue;
    // For "*.corp.example" the suffix is ".corp.example": "a.corp.example" matches but
    // "corp.example" does not, since the host must be longer than the suffix. A bare "*." (suffix
    // ".") and any second '*' never match.
    if (host.starts_with("*.")) {
      std::string_view suffix = host.substr(1);  // ".corp.example"
      if (suffix.size() > 1 && suffix.find('*') == std::string_view::npos && o.host.size() > suffix.size() &&
          o.host.ends_with(suffix)) {
        return true;
      }
    } else if (host.find('*') == std::string_view::npos && host == o.host) {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<std::shared_ptr<rest::Client>> NewBigQueryClient(const Context&, const std::string& project,
                                                        const BigQueryClientOptions& options) {
  // A missing HTTP client fails before any client is built.
  if (!options.http) return Fail(Error::New("bigquery: no HTTP client"));
  rest::ClientOptions ro;
  // An empty endpoint follows the environment's BigQuery root, so a local endpoint set there
  // applies to every client.
  ro.endpoint = options.endpoint.empty() ? googleauth::Endpoints().bigquery + "/bigquery/v2" : options.endpoint;
  return std::make_shared<rest::Client>(project, options.http, ro);
}

Result<std::string> ServiceEndpointURL(std::string_view configured) {
  // The variable is read on every call. When it is unset, the list is empty and only Google API
  // hosts and the environment's BigQuery origin pass.
  const char* list = std::getenv(kAllowedServiceEndpointsEnv);
  return ServiceEndpointURL(configured, list == nullptr ? std::string_view() : std::string_view(list));
}

Result<std::string> ServiceEndpointURL(std::string_view configured, std::string_view allowed_hosts) {
  auto refuse = [&](std::string_view shown, std::string_view why) {
    // Every refusal begins with kErrServiceEndpointNotAllowed, so callers can recognise it in the
    // error chain.
    return Fail(Errorf("{}: serviceEndpoint {:?} {}", kErrServiceEndpointNotAllowed, shown, why));
  };
  auto o = ParseURL(configured);
  if (!o || o->host.empty())
    return Fail(Errorf("{}: serviceEndpoint is not a valid URL", kErrServiceEndpointNotAllowed));
  // The message shows the redacted URL, so user information in the configured value does not reach
  // the error text.
  if (o->has_userinfo()) return refuse(RedactedURL(configured), "must not carry user information");
  // The three tests run in order, first Google API host, then the environment's origin, then the
  // allow-list, and the first match wins.
  bool allowed = GoogleAPIHost(*o);
  if (!allowed) {
    // The environment may point BigQuery elsewhere (the local endpoint);
    // that origin is as trusted as the environment itself.
    auto env = ParseURL(googleauth::Endpoints().bigquery);
    // The environment origin must agree on scheme, host and EffectivePort; a host match alone is
    // not enough.
    allowed = env && env->scheme == o->scheme && env->host == o->host && env->EffectivePort() == o->EffectivePort();
  }
  if (!allowed) allowed = ListedHost(*o, allowed_hosts);
  if (!allowed) {
    return refuse(configured, fmt::format("is not allowed: Google access tokens are sent only over HTTPS to "
                                          "*.googleapis.com hosts and to the hosts listed in {}",
                                          kAllowedServiceEndpointsEnv));
  }
  std::string url(configured);
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (o->path.empty() || o->path == "/") url += "/bigquery/v2";
  return url;
}

BigQueryDatasource::BigQueryDatasource() = default;

sql::DriverSettings BigQueryDatasource::Settings(const Context&, const model::DataSourceInstanceSettings&) {
  sql::DriverSettings s;
  // Missing values in results are filled with null. forward_headers lets the framework pass
  // request headers on to the driver.
  s.fill_mode = FillMode();
  s.forward_headers = true;
  return s;
}

Error BigQueryDatasource::MutateQueryError(const Error& err) { return bigquery::MutateQueryError(err); }

Result<httpclient::MiddlewarePtr> BigQueryDatasource::GetMiddleware(std::string_view route,
                                                                    const BigQuerySettings& settings) const {
  const googleauth::RouteInfo* info = googleauth::FindRoute(route);
  // Only routes in the token table are accepted; the table supplies the method and OAuth scopes
  // for the provider.
  if (info == nullptr) return Fail(Errorf("unknown Google API route {:?}", route));
  googleauth::TokenProviderConfig cfg;
  cfg.route_path = std::string(route);
  cfg.route_method = info->method;
  cfg.data_source_id = settings.datasource_id;
  // The provider config also gets the data source id and its last update time.
  cfg.data_source_updated = settings.updated;
  cfg.scopes = info->scopes;

  googleauth::TokenProviderPtr provider;
  const std::string& type = settings.authentication_type;
  if (type == kAuthGCE) {
    // With impersonation, the GCE credentials act for service_account_to_impersonate through
    // target_principal.
    if (settings.using_impersonation) {
      cfg.target_principal = settings.service_account_to_impersonate;
      provider = googleauth::NewImpersonatedGceAccessTokenProvider(std::move(cfg));
    } else {
      provider = googleauth::NewGceAccessTokenProvider(std::move(cfg));
    }
  } else if (type == kAuthForwardOAuthIdentity || type == kAuthWorkloadIdentityFederation) {
    // These two types never get a token middleware here. NewHTTPClient does not call this path for
    // them only when pass-through is on.
    return Fail(Errorf("auth type {:?} does not use a token provider middleware", type));
  } else {
    // Any other type is treated as a service account key: the settings are validated before the
    // JWT config is built from the client email, private key and token URI.
    VBQ_RETURN_IF_ERROR(ValidateDataSourceSettings(settings));
    cfg.jwt_token_config = googleauth::JwtTokenConfig{
        .email = settings.client_email, .private_key = settings.private_key, .uri = settings.token_uri};
    if (settings.using_impersonation) {
      cfg.target_principal = settings.service_account_to_impersonate;
      provider = googleauth::NewImpersonatedJwtAccessTokenProvider(std::move(cfg));
    } else {
      provider = googleauth::NewJwtAccessTokenProvider(std::move(cfg));
    }
  }
  return httpclient::NamedMiddleware(std::string(googleauth::kAuthMiddlewareName),
                                     googleauth::AuthMiddleware(std::move(provider)));
}

Result<httpclient::MiddlewarePtr> BigQueryDatasource::SharedMiddleware(std::string_view route,
                                                                       const BigQuerySettings& settings) const {
  // Everything a provider is made from (the key is kept by hash only).
  const std::string key =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{:x}", route, settings.authentication_type,
                  settings.using_impersonation, settings.service_account_to_impersonate, settings.client_email,
                  settings.token_uri, settings.datasource_id, settings.updated.time_since_epoch().count(),
                  std::hash<std::string>{}(settings.private_key));
  // The lock is held while the middleware is made, so concurrent first uses of one key create a
  // single provider.
  std::lock_guard lock(middlewares_mu_);
  if (auto it = middlewares_.find(key); it != middlewares_.end()) return it->second;
  VBQ_ASSIGN_OR_RETURN(auto mw, GetMiddleware(route, settings));
  // One entry per route in practice: an instance's settings do not change.
  if (middlewares_.size() >= kMaxCachedClients) middlewares_.clear();
  middlewares_.emplace(key, mw);
  return mw;
}

Result<std::shared_ptr<httpclient::Client>> BigQueryDatasource::NewHTTPClient(std::string_view route,
                                                                              const BigQuerySettings& settings,
                                                                              httpclient::Options options) const {
  // This check runs first, whether or not OAuth pass-through is on.
  if (settings.authentication_type == kAuthWorkloadIdentityFederation &&
      settings.workload_identity_pool_provider.empty()) {
    return Fail(Error::New("workloadIdentityFederation requires workloadIdentityPoolProvider to be configured"));
  }
  if (settings.oauth_passthrough_enabled) {
    // The user's own forwarded credentials go to Google; the plugin adds
    // no token of its own. The list stays empty so the default chain
    // (spans and forwarded headers among it) applies.
    options.forward_http_headers = true;
    // With pass-through, responses are requested without compression. No token middleware is
    // added.
    options.header["Accept-Encoding"] = {"identity"};
  } else {
    // Every call to Google is a client span of the request's trace and
    // carries its trace context, ahead of the token.
    if (options.middlewares.empty()) options.middlewares.push_back(httpclient::TracingMiddleware());
    VBQ_ASSIGN_OR_RETURN(auto mw, SharedMiddleware(route, settings));
    options.middlewares.push_back(std::move(mw));
  }
  return httpclient::New(options);
}

Result<storage::TokenSource> BigQueryDatasource::StorageTokenSource(const BigQuerySettings& settings,
                                                                    httpclient::Options options) const {
  std::vector<httpclient::MiddlewarePtr> list;
  if (settings.oauth_passthrough_enabled) {
    options.forward_http_headers = true;
  } else {
    VBQ_ASSIGN_OR_RETURN(auto mw, SharedMiddleware(googleauth::kBigQueryRoute, settings));
    list.push_back(std::move(mw));
  }
  // Forwarded headers come from the request's own context.
  list.push_back(httpclient::ContextualMiddleware());
  // The chain ends here instead of in a transport: what it would send is
  // what the gRPC call carries.
  httpclient::RequestSender keep = [](httpclient::Request& req) -> Result<httpclient::Response> {
    // The terminal sender makes no network call: it answers 200 with the request's own headers, so
    // the Authorization value the chain set can be read back.
    httpclient::Response r;
    r.status = 200;
    r.header = std::move(req.header);
    return r;
  };
  VBQ_ASSIGN_OR_RETURN(auto chain, httpclient::BuildChain(options, list, std::move(keep)));
  return storage::TokenSource([chain = std::move(chain)](const Context& ctx) -> Result<std::string> {
    // Each token request is a fresh POST to the Storage Read root, so the middlewares see the
    // Storage origin, and an expired token is refreshed by the shared provider.
    httpclient::Request req{.ctx = ctx, .method = "POST", .url = googleauth::Endpoints().bigquery_storage + "/"};
    VBQ_ASSIGN_OR_RETURN(auto sent, chain(req));
    std::string auth = httpclient::GetHeader(sent.header, "Authorization");
    // An empty Authorization value is an error rather than a call sent without credentials.
    if (auth.empty()) return Fail(Error::New("no credentials to send to the Storage Read API"));
    return auth;
  });
}

Result<std::shared_ptr<rest::Client>> BigQueryDatasource::NewClient(
    const Context& ctx, const BigQuerySettings& settings, httpclient::Options http_options, const std::string& project,
    const std::string& location, const log::Logger* log_endpoint) const {
  // The BigQuery route's token middleware is shared with every other client of the instance.
  VBQ_ASSIGN_OR_RETURN(auto http, NewHTTPClient(googleauth::kBigQueryRoute, settings, std::move(http_options)));
  std::string endpoint;
  if (!settings.service_endpoint.empty()) {
    // The endpoint is logged, redacted, before it is checked, so a refused endpoint still shows up
    // in the debug log.
    if (log_endpoint != nullptr) {
      log_endpoint->Debug("Using custom service endpoint URL", {"url", RedactedURL(settings.service_endpoint)});
    }
    VBQ_ASSIGN_OR_RETURN(auto url, ServiceEndpointURL(settings.service_endpoint));
    endpoint = std::move(url);
  }
  VBQ_ASSIGN_OR_RETURN(auto client,
                       bqFactory(ctx, project, BigQueryClientOptions{.http = std::move(http), .endpoint = endpoint}));
  // The default job location is set on the client after the factory returns.
  client->SetLocation(location);
  return client;
}

std::shared_ptr<ResourceManagerService> BigQueryDatasource::GetResourceManagerService(const std::string& uid) const {
  // A shared lock lets lookups run together; creation takes the unique lock. An unknown uid gives
  // nullptr.
  std::shared_lock lock(resource_manager_services_mu_);
  auto it = resource_manager_services_.find(uid);
  return it == resource_manager_services_.end() ? nullptr : it->second;
}

Error BigQueryDatasource::CreateResourceManagerService(const Context& ctx, const std::string& uid,
                                                       const model::DataSourceInstanceSettings& instance,
                                                       const BigQuerySettings& settings) {
  log::Logger l = logger.FromContext(ctx);
  auto opts = httpclient::HTTPClientOptions(ctx, instance);
  if (!opts) {
    l.Warn("Failed to get http client options", {"error", opts.error()});
    return opts.error();
  }
  // The Resource Manager client is built on its own route, so its token carries that route's
  // scopes.
  auto http = NewHTTPClient(googleauth::kResourceManagerRoute, settings, std::move(*opts));
  if (!http) {
    l.Warn("Failed to create http client for resource manager", {"error", http.error()});
    return http.error();
  }
  auto service = std::make_shared<ResourceManagerService>(
      ResourceManagerService{.http = std::move(*http), .endpoint = googleauth::Endpoints().resource_manager + "/v3"});
  std::unique_lock lock(resource_manager_services_mu_);
  // An existing entry for uid is replaced, so two concurrent creations keep the later one.
  resource_manager_services_[uid] = std::move(service);
  return {};
}

Result<sql::DBPtr> BigQueryDatasource::Connect(const Context& ctx, const model::DataSourceInstanceSettings& instance,
                                               std::optional<std::string_view> raw_args) {
  log::Logger l = logger.FromContext(ctx);
  // Every Connect failure goes through WrapCategorizedConnectionError before it is returned.
  auto fail = [&](const Error& e) { return Fail(WrapCategorizedConnectionError(l, e)); };

  auto settings = LoadSettings(instance, l);
  if (!settings) return fail(settings.error());
  auto args = ParseConnectionArgs(raw_args);
  if (!args) return fail(args.error());
  ConnectionSettings cs = GetConnectionSettings(*settings, &*args);

  if (settings->authentication_type == kAuthGCE && cs.project.empty()) {
    // The background context means cancelling the request does not cut this lookup short.
    auto project = googleauth::GCEDefaultProject(Context::Background(), googleauth::scope::kBigQuery);
    if (!project) return fail(Errorf("Failed to retrieve default GCE project: {}", project.error()));
    cs.project = std::move(*project);
  }
  // They key the caches below: what cannot be one is refused first.
  if (Error e = CheckLocation(cs.location); !e.ok()) return fail(e);
  if (Error e = CheckProjectId(cs.project); !e.ok()) return fail(e);
  if (settings->restrict_to_accessible_datasets) {
    // The handle lives in this data source's own caches (and the framework
    // holds both), so it never outlives this object.
    cs.accessible_projects = [this, instance, s = *settings](const Context& c) {
      return AccessibleProjects(c, instance, s);
    };
  }

  const std::string key = ConnectionKey(instance.uid, cs);
  // This check and the creation are separate steps, so two first Connects may both create a
  // service; the last one stored is kept.
  if (!GetResourceManagerService(instance.uid)) {
    if (Error e = CreateResourceManagerService(ctx, instance.uid, instance, *settings); !e.ok()) return fail(e);
  }
  auto http_options = httpclient::HTTPClientOptions(ctx, instance);
  if (!http_options) return fail(http_options.error());

  std::shared_ptr<API> api;
  {
    std::lock_guard lock(maps_mu_);
    Conn* found = connections_.Find(key);
    // One handle per key serves every request: jobs take their labels from
    // the running request's headers, not from the handle's.
    if (found != nullptr && !found->driver->Closed()) {
      l.Debug("Reusing existing connection to BigQuery");
      return found->db;
    }
    if (found == nullptr) l.Debug("Creating new connection to BigQuery");
    if (auto* a = api_clients_.Find(key)) api = *a;
  }
  // A found API serves the new handle without a new client.
  std::shared_ptr<rest::Client> client = api ? api->Client : nullptr;
  std::shared_ptr<const storage::Client> storage_client = api ? api->Storage : nullptr;
  if (!client) {
    // NewClient gets a copy of the options, so they are still whole for the Storage token source
    // below.
    auto made = NewClient(ctx, *settings, *http_options, cs.project, cs.location, &l);
    if (!made) return fail(made.error());
    client = std::move(*made);
    // The Storage Read channel leaves by the same proxy and TLS settings as
    // the REST calls, or not at all.
    Result<storage::ClientOptions> network = storage::ClientOptions{};
    // Network options are derived only when storage is enabled. If that fails, Connect does not
    // fail: results are read page by page instead.
    if (cs.enable_storage_api) network = storage::NetworkOptions(*http_options);
    if (!network) {
      l.Warn("The Storage Read API cannot use this data source's network settings, reading result pages instead",
             {"error", network.error()});
    } else if (cs.enable_storage_api) {
      // The data source's own credentials, whatever the authentication
      // type: a key is not the only way a data source authenticates.
      auto enabled = [&]() -> Result<std::shared_ptr<storage::Client>> {
        VBQ_ASSIGN_OR_RETURN(auto tokens, StorageTokenSource(*settings, std::move(*http_options)));
        return storage::Client::New(std::move(tokens), std::move(*network));
      }();
      // Once storage is enabled and its network options are usable, failing to create its client
      // fails the whole Connect.
      if (!enabled) return fail(Errorf("Failed to enable storage read client: {}", enabled.error()));
      storage_client = std::move(*enabled);
    }
  }
  std::shared_ptr<JobCoordinator> jobs;
  {
    std::lock_guard lock(maps_mu_);
    // One coordinator per data source, made on the first Connect from that call's settings.
    // max_concurrent_jobs is clamped to fit an int: 5000000000 becomes 2147483647.
    if (!jobs_) {
      jobs_ = std::make_shared<JobCoordinator>(
          JobLimits{.share = settings->share_identical_queries,
                    .max_concurrent = static_cast<int>(std::min<int64_t>(settings->max_concurrent_jobs, INT32_MAX))});
    }
    jobs = jobs_;
  }
  // The handle is opened outside the lock, so a slow open does not block other Connects.
  auto opened = Open(cs, client, DriverOptions{.logger = logger, .storage = storage_client, .jobs = std::move(jobs)});
  if (!opened) return fail(opened.error());
  // What leaves the caches is destroyed after the lock is released.
  std::vector<Conn> gone_conns;
  std::vector<std::shared_ptr<API>> gone_apis;
  std::lock_guard lock(maps_mu_);
  gone_conns = connections_.Put(key, Conn{opened->db, opened->driver});
  // An API is stored only when none was reused, under the connection key.
  if (!api) gone_apis = api_clients_.Put(key, std::make_shared<API>(std::move(client), std::move(storage_client)));
  return opened->db;
}

Result<std::shared_ptr<API>> BigQueryDatasource::GetApi(const Context& ctx, const std::string& project,
                                                        const std::string& location) {
  const model::PluginContext& pc = model::PluginConfigFromContext(ctx);
  // The instance comes from the request's plugin context, not from the arguments.
  if (!pc.data_source_instance_settings) return Fail(Error::New("no data source instance in the request"));
  const model::DataSourceInstanceSettings& instance = *pc.data_source_instance_settings;
  VBQ_RETURN_IF_ERROR(CheckLocation(location));
  VBQ_RETURN_IF_ERROR(CheckProjectId(project));
  const std::string key = ApiClientKey(instance.uid, location, project);
  {
    std::lock_guard lock(maps_mu_);
    if (auto* found = api_clients_.Find(key)) {
      logger.FromContext(ctx).Debug("Reusing existing BigQuery API client", {"connectionKey", key});
      return *found;
    }
  }
  VBQ_ASSIGN_OR_RETURN(auto settings, LoadSettings(instance, logger.FromContext(ctx)));
  VBQ_ASSIGN_OR_RETURN(auto http_options, httpclient::HTTPClientOptions(ctx, instance));
  // This client has no Storage Read client, and a custom endpoint is used without being logged.
  VBQ_ASSIGN_OR_RETURN(auto client, NewClient(ctx, settings, std::move(http_options), project, location, nullptr));
  auto api = std::make_shared<API>(client);
  std::vector<std::shared_ptr<API>> gone;  // destroyed after the lock is released
  std::lock_guard lock(maps_mu_);
  // Concurrent misses both build a client and the later Put wins; evicted APIs are destroyed after
  // the lock.
  gone = api_clients_.Put(key, api);
  return api;
}

size_t BigQueryDatasource::ConnectionCount() const {
  std::lock_guard lock(maps_mu_);
  // The count includes handles that have closed but are not yet replaced.
  return connections_.size();
}

size_t BigQueryDatasource::ApiClientCount() const {
  std::lock_guard lock(maps_mu_);
  return api_clients_.size();
}

Result<std::shared_ptr<instance::Instance>> NewDatasource(const Context& ctx,
                                                          const model::DataSourceInstanceSettings& settings) {
  // One BigQueryDatasource is shared by the framework, the editor routes and the health hook, so
  // they all see the same caches.
  auto bq = std::make_shared<BigQueryDatasource>();
  auto ds = sql::SQLDatasource::New(bq);
  ds->EnableMultipleConnections = true;
  ds->Interpolator = InterpolateMacros;
  RegisterEditorRoutes(ds->CustomRoutes, bq);
  // After the framework's own health check, the Resource Manager project search is tried as well.
  ds->PostCheckHealth = [bq](const Context& ctx, const model::CheckHealthRequest& req) {
    return bq->CheckHealthProjects(ctx, req);
  };
  return ds->NewInstance(ctx, settings);
}

}  // namespace vbq::bigquery
