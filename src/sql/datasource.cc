/*
 * Runs SQL data source requests over a driver. SQLDatasource::New probes the driver once for
 * optional hook interfaces, and NewInstance builds an SQLInstance per data source configuration
 * with its Connector, resource router, metrics and row limit. QueryData runs each query in its own
 * task, and RunTask guards HandleQuery against exceptions. HandleQuery mutates, decodes and
 * interpolates the query, takes a connection from the Connector and runs it through DBQuery,
 * reconnecting and retrying on matching failures. Health checks, resource calls and completion
 * requests are passed to a health checker, the route table and the driver.
 */
#include "sql/datasource.h"

#include <charconv>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "base/duration.h"
#include "base/result.h"
#include "base/stacktrace.h"
#include "base/strings.h"
#include "base/task_pool.h"
#include "model/error_source.h"
#include "model/headers.h"
#include "model/host_config.h"
#include "sql/legacy_macros.h"

namespace vbq::sql {
namespace {

// The answers of one QueryData call. Thread-safe: the query tasks call Set
// concurrently; Take runs once, after they finish.
class Response {
 public:
  // insert_or_assign means that when two queries share a ref_id, only the one that finished last
  // is kept.
  void Set(const std::string& ref_id, model::DataResponse r) {
    std::lock_guard lock(mu_);
    resp_.responses.insert_or_assign(ref_id, std::move(r));
  }
  // Moves the collected answers out, so it is meant to run once, after every Set.
  model::QueryDataResponse Take() {
    std::lock_guard lock(mu_);
    return std::move(resp_);
  }

 private:
  std::mutex mu_;  // guards resp_
  model::QueryDataResponse resp_;
};

// The error means a macro was written wrongly: the user's to fix.
bool IsMacroSyntaxError(const Error& err) {
  // HandleQuery turns these into downstream errors; other interpolation errors keep their source.
  return Is(err, kErrUnexpectedNumberOfArguments) || Is(err, kErrMissingCloseBracket);
}

}  // namespace

SQLDatasource::SQLDatasource(std::shared_ptr<Driver> driver) : driver_(std::move(driver)) {}

// Each dynamic_cast yields null when the driver does not implement that interface, and a null hook
// stays unset.
std::shared_ptr<SQLDatasource> SQLDatasource::New(std::shared_ptr<Driver> driver) {
  std::shared_ptr<SQLDatasource> ds(new SQLDatasource(driver));
  ds->converters_ = driver->Converters();
  Driver* d = driver.get();
  ds->query_data_mutator_ = dynamic_cast<QueryDataMutator*>(d);
  ds->query_mutator_ = dynamic_cast<QueryMutator*>(d);
  ds->query_error_mutator_ = dynamic_cast<QueryErrorMutator*>(d);
  ds->response_mutator_ = dynamic_cast<ResponseMutator*>(d);
  ds->query_arg_setter_ = dynamic_cast<QueryArgSetter*>(d);
  ds->check_health_mutator_ = dynamic_cast<CheckHealthMutator*>(d);
  ds->Completable = std::dynamic_pointer_cast<sql::Completable>(driver);
  // The driver outlives the framework object's hooks: both hold it.
  ds->Interpolator = [driver](const Context&, const Query& q, std::string_view) {
    // The default interpolator ignores the context and the connection arguments and only expands
    // the driver's macros.
    return Interpolate(q, driver->Macros());
  };
  return ds;
}

Result<std::shared_ptr<SQLInstance>> SQLDatasource::NewInstance(
    const Context& ctx, const model::DataSourceInstanceSettings& settings) const {
  // shared_from_this requires this SQLDatasource to be owned by a shared_ptr, as New creates it.
  std::shared_ptr<SQLInstance> inst(new SQLInstance(shared_from_this()));
  ConnectorOptions options{.logger = Logger};
  // When set, a cache factory supplies the instance's cache in place of the built-in one.
  if (ConnectionCacheFactory) options.cache = ConnectionCacheFactory();
  // Does not fail when the database is unreachable, so the instance and its resource routes still
  // come up.
  inst->connector_ = Connector::New(ctx, driver_, EnableMultipleConnections, settings, std::move(options));

  // A route table error is the one failure that returns from here.
  VBQ_ASSIGN_OR_RETURN(auto router, NewRouteTable(Completable, CustomRoutes, Logger));
  resource::HttpHandler handler = [router = router](resource::ResponseWriter& w, const resource::HttpRequest& r) {
    router->ServeHTTP(w, r);
  };
  // The middleware wraps the router, so it sees each request first.
  if (ResourceMiddleware) handler = ResourceMiddleware(std::move(handler));
  inst->resource_handler_ = std::make_unique<resource::ResourceHandler>(std::move(handler));

  inst->metrics_ = Metrics::New(settings.name, settings.type, std::string(kEndpointQuery), Logger);
  const DriverSettings& ds = inst->connector_->driver_settings();
  inst->row_limit_ = inst->ResolveRowLimit(ctx, ds);
  inst->row_capacity_hint_ = ds.row_capacity_hint;
  return inst;
}

// Takes the first source that answers. Row limiting switched off gives -1. Otherwise the order is
// a nonzero driver limit, then a non-negative integer in the environment variable, then the SQL
// section of the context's configuration, then the default row limit, and finally -1. With the
// variable set to "-5", the error is logged and the configuration is tried next.
int64_t SQLInstance::ResolveRowLimit(const Context& ctx, const DriverSettings& ds) const {
  if (!ds_->EnableRowLimit) return -1;
  if (ds.row_limit != 0) return ds.row_limit;
  log::Logger logger = ds_->Logger.FromContext(ctx);
  // An unset or empty variable is skipped without logging.
  if (const char* env = std::getenv(std::string(kRowLimitEnv).c_str()); env != nullptr && *env != '\0') {
    auto v = ParseInt<int64_t>(env);
    if (v && *v >= 0) return *v;
    // A negative number and a parse failure are reported alike.
    Error e = v ? Errorf("negative row limit {}", *v) : v.error();
    logger.Error(fmt::format("failed setting row limit from environment variable: {}", e.message()));
  }
  // A configuration value wins even when it is zero.
  auto sql_cfg = model::VantoraConfigFromContext(ctx).SQL();
  if (sql_cfg) return sql_cfg->row_limit;
  logger.Error(fmt::format("failed setting row limit from sql config: {}", sql_cfg.error().message()));
  return ds_->default_row_limit_ != 0 ? ds_->default_row_limit_ : -1;
}

// Also turns row limiting on; a zero limit leaves -1 as the last fallback in ResolveRowLimit.
void SQLDatasource::SetDefaultRowLimit(int64_t limit) {
  EnableRowLimit = true;
  default_row_limit_ = limit;
}

DriverSettings SQLInstance::GetDriverSettings() const {
  // An instance without a connector answers with default settings.
  return connector_ ? connector_->driver_settings() : DriverSettings{};
}

Result<DBPtr> SQLInstance::GetDBFromQuery(const Context& ctx, const Query& query) {
  if (!connector_) return Fail(model::PluginError(kErrMissingDefaultConnection));
  auto conn = connector_->GetConnectionFromQuery(ctx, query);
  if (!conn) return Fail(conn.error());
  return conn->conn.DB();
}

void SQLInstance::Dispose() {
  if (connector_) connector_->Dispose();
}

Result<model::QueryDataResponse> SQLInstance::QueryData(const Context& in_ctx, const model::QueryDataRequest& in_req) {
  // Headers come from the incoming request, before any mutator runs, and every query shares them.
  const model::HTTPHeader headers = model::GetHTTPHeaders(in_req.headers);
  Context ctx = in_ctx;
  const model::QueryDataRequest* req = &in_req;
  model::QueryDataRequest mutated;
  if (ds_->query_data_mutator_ != nullptr) {
    // The mutator may replace both the context and the request; req then points at the mutated
    // copy.
    std::tie(ctx, mutated) = ds_->query_data_mutator_->MutateQueryData(ctx, in_req);
    req = &mutated;
  }

  Response response;
  // Each query runs RunTask in its own task, and its answer is stored under its ref_id.
  RunConcurrently(req->queries.size(), [&](size_t i) {
    const model::DataQuery& q = req->queries[i];
    response.Set(q.ref_id, RunTask(ctx, q, headers));
  });

  model::QueryDataResponse resp = response.Take();
  std::vector<Error> errs;
  for (const auto& [ref, r] : resp.responses) {
    if (!r.error.ok()) errs.push_back(r.error);
  }
  Error joined = Join(errs);
  if (!joined.ok()) ds_->Logger.FromContext(ctx).Error(joined.message());
  // Joined query errors are logged. They fail the whole call only when the driver settings' errors
  // flag is set; otherwise they stay in their own responses.
  if (!joined.ok() && GetDriverSettings().errors) return Fail(joined);
  return resp;
}

model::DataResponse SQLInstance::RunTask(const Context& ctx, const model::DataQuery& q,
                                         const model::HTTPHeader& headers) {
  // Turns a thrown exception into a plugin error for this query alone, logging the query's details
  // and, at debug level, the stack.
  auto crash = [&](std::string_view what) {
    std::string msg = fmt::format(fmt::runtime(kQueryPanicFormat), what);
    log::Logger logger = ds_->Logger.FromContext(ctx);
    logger.Error(msg, {"panic", what, "refID", q.ref_id, "queryType", q.query_type, "maxDataPoints", q.max_data_points,
                       "interval", DurationString(q.interval)});
    logger.Debug("Panic stack trace", {"stack", StackText()});
    return model::DataResponse{.error = model::PluginError(Error::New(msg)),
                               .error_source = std::string(kSourcePlugin)};
  };
  try {
    QueryResult res = HandleQuery(ctx, q, headers);
    // The response mutator sees only successful results, and its errors are tagged as plugin
    // errors.
    if (res.err.ok() && ds_->response_mutator_ != nullptr) {
      res = ds_->response_mutator_->MutateResponse(ctx, std::move(res.frames));
      if (!res.err.ok()) res.err = model::PluginError(res.err);
    }
    // The source follows the error's downstream tag and otherwise falls back to plugin.
    std::string source(model::IsDownstreamError(res.err) ? kSourceDownstream : kSourcePlugin);
    return model::DataResponse{.frames = std::move(res.frames), .error = res.err, .error_source = std::move(source)};
  } catch (const std::exception& e) {
    return crash(e.what());
  } catch (...) {
    return crash("unknown exception");
  }
}

QueryResult SQLInstance::HandleQuery(const Context& in_ctx, const model::DataQuery& in_q,
                                     const model::HTTPHeader& headers) {
  if (!connector_) return {{}, model::PluginError(kErrMissingDefaultConnection)};
  // Copied, so this query works with one set of settings throughout.
  const DriverSettings ds = connector_->driver_settings();
  Context ctx = in_ctx;
  const model::DataQuery* dq = &in_q;
  model::DataQuery mutated;
  if (ds_->query_mutator_ != nullptr) {
    std::tie(ctx, mutated) = ds_->query_mutator_->MutateQuery(ctx, in_q);
    dq = &mutated;
  }

  // A decoding failure returns no frames.
  auto decoded = GetQuery(*dq, headers, ds.forward_headers);
  if (!decoded) return {{}, decoded.error()};
  Query q = std::move(*decoded);
  // With forwarding on, the headers travel in the context used for the rest of the query.
  if (ds.forward_headers) ctx = WithQueryHeaders(ctx, headers);

  auto [sql, ierr] = ds_->Interpolator(ctx, q, q.connection_args.value_or(""));
  // raw_sql is stored before the error check, so the query handed to ErrorFrames carries it even
  // on failure.
  q.raw_sql = std::move(sql);
  if (!ierr.ok()) {
    if (IsMacroSyntaxError(ierr)) ierr = model::DownstreamError(ierr);
    // Only macro syntax errors become downstream, and the returned error always carries the "Could
    // not apply macros" prefix.
    return {ErrorFrames(q), Errorf("{}: {}", "Could not apply macros", ierr)};
  }

  // A fill mode on the query overrides the driver default.
  std::optional<frame::FillMissing> fill = q.fill_missing ? q.fill_missing : ds.fill_mode;

  auto conn = connector_->GetConnectionFromQuery(ctx, q);
  if (!conn) return {ErrorFrames(q), conn.error()};
  const std::string key = conn->key;
  CachedConnection cached = conn->conn;

  // Each run gets its own deadline from the request's context, so that a
  // retry after a time-out has time to succeed.
  auto bounded = [&](auto&& fn) {
    // A zero time-out runs under the request's own context.
    if (ds.timeout.count() == 0) return fn(ctx);
    auto [tctx, cancel] = WithTimeout(ctx, ds.timeout);
    QueryResult r = fn(tctx);
    cancel();
    return r;
  };

  std::vector<Arg> args;
  if (ds_->query_arg_setter_ != nullptr) args = ds_->query_arg_setter_->SetQueryArgs(ctx, headers);

  auto run = [&](const DBPtr& db, bool with_thresholds) {
    return bounded([&](const Context& rctx) {
      // A fresh DBQuery is built for each attempt, on whichever handle that attempt uses.
      DBQuery dbq(db, &ds_->converters_, fill, row_limit_, cached.Settings(), ds_->Logger);
      dbq.row_capacity_hint = row_capacity_hint_;
      // The time-out retries below run without response thresholds.
      if (with_thresholds) dbq.thresholds = ds.response_thresholds;
      return dbq.Run(rctx, q, ds_->query_error_mutator_, args);
    });
  };

  QueryResult res = run(cached.DB(), true);
  if (res.err.ok()) return res;
  // No results is not an error: the frames go back with success.
  if (Is(res.err, kErrNoResults)) return {std::move(res.frames), Error()};

  log::Logger logger = ds_->Logger.FromContext(ctx);
  const Error first = res.err;
  Error err = res.err;
  // Only query errors whose message matches retry_on are retried here; deadline errors are handled
  // in the loop below.
  const bool retryable = Is(err, kErrQuery) && ShouldRetry(ds.retry_on, err.message());
  if (retryable && !Is(err, kDeadlineExceeded)) {
    // Each attempt reopens the handle under the same key, so later queries share the new handle,
    // then pauses and reruns. A failed reconnect ends the query with no frames, and an attempt
    // error that does not match retry_on is returned as is. With retries 2 and matching failures
    // throughout, two reconnects run and the first error is kept with the last attempt's frames.
    for (int64_t i = 0; i < ds.retries; ++i) {
      logger.Warn(fmt::format("query failed: {}. Retrying {} times", first.message(), i));
      auto db = connector_->Reconnect(ctx, cached, q, key);
      if (!db) return {{}, model::DownstreamError(db.error())};
      cached = cached.WithDB(*db);
      PauseSeconds(ctx, ds.pause);
      QueryResult attempt = run(*db, true);
      if (attempt.err.ok()) return attempt;
      if (!ShouldRetry(ds.retry_on, attempt.err.message())) return attempt;
      logger.Warn(fmt::format("Retry failed: {}", attempt.err.message()));
      res.frames = std::move(attempt.frames);
    }
  }
  // Retryable errors that are still failing at this point count as downstream.
  if (retryable && !model::HasSource(err, model::kSourceDownstream)) err = model::DownstreamError(err);

  // A deadline error skipped the loop above and comes here instead. Reconnect failures are passed
  // over, no pause is taken, and the first success wins; otherwise the original error is returned
  // with the last frames.
  if (Is(err, kDeadlineExceeded)) {
    for (int64_t i = 0; i < ds.retries; ++i) {
      logger.Warn(fmt::format("connection timed out. retrying {} times", i));
      auto db = connector_->Reconnect(ctx, cached, q, key);
      if (!db) continue;
      cached = cached.WithDB(*db);
      QueryResult attempt = run(*db, false);
      if (attempt.err.ok()) return attempt;
      res.frames = std::move(attempt.frames);
    }
  }
  return {std::move(res.frames), err};
}

Result<model::CheckHealthResult> SQLInstance::CheckHealth(const Context& ctx, const model::CheckHealthRequest& req) {
  if (!connector_) {
    // A missing connector is reported as an unhealthy result, not as a call failure.
    return model::CheckHealthResult{.status = model::HealthStatus::kError,
                                    .message = std::string(kErrMissingDefaultConnection.message())};
  }
  // The check uses the health endpoint's metrics and the datasource's hooks.
  HealthChecker checker{.connector = connector_.get(),
                        .metrics = metrics_.WithEndpoint(std::string(kEndpointHealth)),
                        .pre_check_health = ds_->PreCheckHealth,
                        .post_check_health = ds_->PostCheckHealth,
                        .mutator = ds_->check_health_mutator_};
  return checker.Check(ctx, req);
}

Error SQLInstance::CallResource(const Context& ctx, const model::CallResourceRequest& req,
                                model::CallResourceResponseSender& sender) {
  // Without a resource handler, the base Handler answers.
  if (!resource_handler_) return Handler::CallResource(ctx, req, sender);
  return resource_handler_->CallResource(ctx, req, sender);
}

Result<std::vector<std::string>> SQLInstance::Schemas(const Context& ctx, const Options& options) {
  // Drivers without completion support answer "not implemented"; the same holds for Tables and
  // Columns.
  if (!ds_->Completable) return Fail(Error::New("not implemented"));
  return ds_->Completable->Schemas(ctx, options);
}
Result<std::vector<std::string>> SQLInstance::Tables(const Context& ctx, const Options& options) {
  if (!ds_->Completable) return Fail(Error::New("not implemented"));
  return ds_->Completable->Tables(ctx, options);
}
Result<std::vector<std::string>> SQLInstance::Columns(const Context& ctx, const Options& options) {
  if (!ds_->Completable) return Fail(Error::New("not implemented"));
  return ds_->Completable->Columns(ctx, options);
}

}  // namespace vbq::sql
