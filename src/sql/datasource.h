// The SQL data source: turns a Driver into a host data source instance. It
// dispatches the host's queries concurrently, decodes and expands each one,
// runs it on the right connection with time-out and retries, and answers
// health checks and the completion resource routes.
//
//   auto ds = sql::SQLDatasource::New(std::make_shared<MyDriver>());
//   ds->EnableMultipleConnections = true;            // switches before the
//   ds->Interpolator = MyInterpolator;               // first instance
//   auto instance = ds->NewInstance(ctx, settings);  // the instance factory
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

class SQLDatasource final : public instance::Instance, public std::enable_shared_from_this<SQLDatasource> {
 public:
  // Detects the driver's hooks and installs the built-in interpolator.
  static std::shared_ptr<SQLDatasource> New(std::shared_ptr<Driver> driver);

  // ---- Public switches: set before the first instance is created. ----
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

  // Completes this object for the instance settings and returns it: the
  // instance factory.
  Result<std::shared_ptr<instance::Instance>> NewInstance(const Context& ctx,
                                                        const model::DataSourceInstanceSettings& settings);

  Result<model::QueryDataResponse> QueryData(const Context& ctx, const model::QueryDataRequest& req) override;
  Result<model::CheckHealthResult> CheckHealth(const Context& ctx, const model::CheckHealthRequest& req) override;
  Error CallResource(const Context& ctx, const model::CallResourceRequest& req,
                     model::CallResourceResponseSender& sender) override;
  bool Disposable() const override { return true; }
  void Dispose() override;

  DriverSettings GetDriverSettings() const;
  Result<DBPtr> GetDBFromQuery(const Context& ctx, const Query& query);
  int64_t GetRowLimit() const { return row_limit_; }
  void SetDefaultRowLimit(int64_t limit);

  Result<std::vector<std::string>> Schemas(const Context& ctx, const Options& options);
  Result<std::vector<std::string>> Tables(const Context& ctx, const Options& options);
  Result<std::vector<std::string>> Columns(const Context& ctx, const Options& options);

 private:
  explicit SQLDatasource(std::shared_ptr<Driver> driver);
  QueryResult HandleQuery(const Context& ctx, const model::DataQuery& q, const model::HTTPHeader& headers);
  model::DataResponse RunTask(const Context& ctx, const model::DataQuery& q, const model::HTTPHeader& headers);
  int64_t ResolveRowLimit(const Context& ctx, const DriverSettings& ds) const;

  std::shared_ptr<Driver> driver_;
  std::shared_ptr<Connector> connector_;
  std::unique_ptr<resource::ResourceHandler> resource_handler_;
  Metrics metrics_;
  int64_t row_limit_ = -1;
  int64_t default_row_limit_ = 0;
  int64_t row_capacity_hint_ = 0;
  std::vector<frame::Converter> converters_;
  // Hooks found on the driver; each may be null.
  QueryDataMutator* query_data_mutator_ = nullptr;
  QueryMutator* query_mutator_ = nullptr;
  ResponseMutator* response_mutator_ = nullptr;
  QueryArgSetter* query_arg_setter_ = nullptr;
  QueryErrorMutator* query_error_mutator_ = nullptr;
  CheckHealthMutator* check_health_mutator_ = nullptr;
};

}  // namespace vbq::sql
