/*
 * Runs a data source health check in a fixed order: the optional mutator rewrites the context and
 * request, a pre-check hook may end the check early, the connector's connect test runs, then a
 * post-check hook may end it. Every exit records exactly one downstream duration, with status
 * error or OK.
 */
#include "sql/health.h"

#include <chrono>

#include "model/headers.h"

namespace vbq::sql {

Result<model::CheckHealthResult> HealthChecker::Check(const Context& in_ctx,
                                                      const model::CheckHealthRequest& in_req) const {
  Context ctx = in_ctx;
  model::CheckHealthRequest req = in_req;
  if (mutator != nullptr) {
    auto [mutated_ctx, mutated_req] = mutator->MutateCheckHealth(ctx, std::move(req));
    ctx = std::move(mutated_ctx);
    req = std::move(mutated_req);
  }

  // The clock starts after mutation, so only the hooks and the connect test are timed.
  const auto start = std::chrono::steady_clock::now();
  auto record = [&](std::string_view status) {
    metrics.CollectDuration(kSourceDownstream, status, Seconds(std::chrono::steady_clock::now() - start));
  };

  if (pre_check_health) {
    auto r = pre_check_health(ctx, req);
    // A hook result with any other status, or no result, lets the check go on.
    if (r && r->status == model::HealthStatus::kError) {
      record(kStatusError);
      return *r;
    }
  }
  if (Error e = connector->Connect(ctx, model::GetHTTPHeaders(req.headers)); !e.ok()) {
    record(kStatusError);
    return model::CheckHealthResult{.status = model::HealthStatus::kError, .message = e.str()};
  }
  if (post_check_health) {
    auto r = post_check_health(ctx, req);
    if (r && r->status == model::HealthStatus::kError) {
      record(kStatusError);
      return *r;
    }
  }
  record(kStatusOK);
  return model::CheckHealthResult{.status = model::HealthStatus::kOk, .message = "Data source is working"};
}

}  // namespace vbq::sql
