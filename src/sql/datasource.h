// The SQL data source: turns a Driver into a host data source instance. It
// dispatches the host's queries concurrently, decodes and expands each one,
// runs it on the right connection with time-out and retries, and answers
// health checks and the completion resource routes.
//
//   auto ds = sql::SQLDatasource::New(std::make_shared<MyDriver>());
//   ds->EnableMultipleConnections = true;            // switches before the
//   ds->Interpolator = MyInterpolator;               // first instance
//   auto instance = ds->NewInstance(ctx, settings);  // one per data source
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/logger.h"
#include "base/result.h"
#include "instance/instance.h"
#include "model/model.h"
#include "resource/resource_handler.h"
#include "sql/connector.h"
#include "sql/db_query.h"
#include "sql/driver.h"
#include "sql/health.h"
#include "sql/interpolator.h"
#include "sql/metrics.h"
#include "sql/routes.h"

namespace vbq::sql {

// The environment variable with the process's row limit.
inline constexpr std::string_view kRowLimitEnv = "VX_DATAPROXY_ROW_LIMIT";

// The framework's message for a crash while handling one query.
inline constexpr std::string_view kQueryPanicFormat = "SQL datasource query execution panic: {}";

class SQLInstance;

// The factory of SQL data source instances: a driver, the hooks found on
// it, and the switches every instance made from it shares. The switches
// (SetDefaultRowLimit too) are set once, before the first NewInstance;
// afterwards the factory is only read, so NewInstance may run concurrently
// for different data sources and the instances' QueryData, CheckHealth and
// CallResource read it without a lock.
class SQLDatasource final : public std::enable_shared_from_this<SQLDatasource> {
 public:
  // Detects the driver's optional hooks and installs the built-in
  // interpolator.
  static std::shared_ptr<SQLDatasource> New(std::shared_ptr<Driver> driver);

  // ---- Public switches: set before the first instance is created. ----
  // Found on the driver when it implements Completable; may be replaced.
  std::shared_ptr<sql::Completable> Completable;
  sql::CustomRoutes CustomRoutes;
  bool EnableMultipleConnections = false;
  bool EnableRowLimit = false;
  HealthCheckHook PreCheckHealth;
  HealthCheckHook PostCheckHealth;
  std::function<resource::HttpHandler(resource::HttpHandler)> ResourceMiddleware;
  sql::Interpolator Interpolator;
  std::function<std::shared_ptr<ConnectionCache>()> ConnectionCacheFactory;
  log::Logger Logger = log::Default();

  void SetDefaultRowLimit(int64_t limit);

  // The instance for one data source's settings (the instance factory).
  Result<std::shared_ptr<SQLInstance>> NewInstance(const Context& ctx,
                                                   const model::DataSourceInstanceSettings& settings) const;

 private:
  friend class SQLInstance;
  explicit SQLDatasource(std::shared_ptr<Driver> driver);

  // Constant after New.
  std::shared_ptr<Driver> driver_;
  std::vector<frame::Converter> converters_;
  int64_t default_row_limit_ = 0;
  // The driver's optional hooks, found once in New by their interfaces;
  // each may be null.
  QueryDataMutator* query_data_mutator_ = nullptr;
  QueryMutator* query_mutator_ = nullptr;
  ResponseMutator* response_mutator_ = nullptr;
  QueryArgSetter* query_arg_setter_ = nullptr;
  QueryErrorMutator* query_error_mutator_ = nullptr;
  CheckHealthMutator* check_health_mutator_ = nullptr;
};

// One data source's instance: its connections, resource routes and
// metrics. Thread-safe: the host calls QueryData, CheckHealth and
// CallResource concurrently; Dispose runs when the instance manager retires
// the instance (after a delay, or at once under the time-to-live manager),
// possibly while calls that got the instance earlier still run. Every
// member is constant after NewInstance.
class SQLInstance final : public instance::Instance {
 public:
  Result<model::QueryDataResponse> QueryData(const Context& ctx, const model::QueryDataRequest& req) override;
  Result<model::CheckHealthResult> CheckHealth(const Context& ctx, const model::CheckHealthRequest& req) override;
  Error CallResource(const Context& ctx, const model::CallResourceRequest& req,
                     model::CallResourceResponseSender& sender) override;
  bool Disposable() const override { return true; }
  void Dispose() override;

  DriverSettings GetDriverSettings() const;
  Result<DBPtr> GetDBFromQuery(const Context& ctx, const Query& query);
  int64_t GetRowLimit() const { return row_limit_; }

  Result<std::vector<std::string>> Schemas(const Context& ctx, const Options& options);
  Result<std::vector<std::string>> Tables(const Context& ctx, const Options& options);
  Result<std::vector<std::string>> Columns(const Context& ctx, const Options& options);

 private:
  friend class SQLDatasource;
  explicit SQLInstance(std::shared_ptr<const SQLDatasource> factory) : ds_(std::move(factory)) {}
  QueryResult HandleQuery(const Context& ctx, const model::DataQuery& q, const model::HTTPHeader& headers);
  model::DataResponse RunTask(const Context& ctx, const model::DataQuery& q, const model::HTTPHeader& headers);
  int64_t ResolveRowLimit(const Context& ctx, const DriverSettings& ds) const;

  std::shared_ptr<const SQLDatasource> ds_;
  std::shared_ptr<Connector> connector_;
  std::unique_ptr<resource::ResourceHandler> resource_handler_;
  Metrics metrics_;
  int64_t row_limit_ = -1;
  int64_t row_capacity_hint_ = 0;
};

}  // namespace vbq::sql
