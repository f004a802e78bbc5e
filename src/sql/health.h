// The health check of a SQL data source: optional pre and post checks
// around a connection test, with the duration recorded.
#pragma once

#include <functional>
#include <optional>

#include "base/context.h"
#include "base/result.h"
#include "model/model.h"
#include "sql/connector.h"
#include "sql/driver.h"
#include "sql/metrics.h"

namespace vbq::sql {

// A check before or after the connection test; a result with status error
// ends the health check with that result, anything else is ignored.
using HealthCheckHook =
    std::function<std::optional<model::CheckHealthResult>(const Context& ctx, const model::CheckHealthRequest& req)>;

struct HealthChecker {
  Connector* connector = nullptr;
  Metrics metrics;  // endpoint "health"
  HealthCheckHook pre_check_health;
  HealthCheckHook post_check_health;
  CheckHealthMutator* mutator = nullptr;

  // Never fails: problems are reported in the result.
  Result<model::CheckHealthResult> Check(const Context& ctx, const model::CheckHealthRequest& req) const;
};

}  // namespace vbq::sql
