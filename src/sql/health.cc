#include "sql/health.h"

#include <chrono>

#include "plugin/model/headers.h"

namespace vbq::sql {

Result<plugin::CheckHealthResult> HealthChecker::Check(const Context& in_ctx,
                                                        const plugin::CheckHealthRequest& in_req) const {
  Context ctx = in_ctx;
  plugin::CheckHealthRequest req = in_req;
  if (mutator != nullptr) std::tie(ctx, req) = mutator->MutateCheckHealth(ctx, std::move(req));

  const auto start = std::chrono::steady_clock::now();
  auto record = [&](std::string_view status) {
    metrics.CollectDuration(kSourceDownstream, status, Seconds(std::chrono::steady_clock::now() - start));
  };

  if (pre_check_health) {
    auto r = pre_check_health(ctx, req);
    if (r && r->status == plugin::HealthStatus::kError) {
      record(kStatusError);
      return *r;
    }
  }
  if (Error e = connector->Connect(ctx, plugin::GetHTTPHeaders(req.headers))) {
    record(kStatusError);
    return plugin::CheckHealthResult{.status = plugin::HealthStatus::kError, .message = e.str()};
  }
  if (post_check_health) {
    auto r = post_check_health(ctx, req);
    if (r && r->status == plugin::HealthStatus::kError) {
      record(kStatusError);
      return *r;
    }
  }
  record(kStatusOK);
  return plugin::CheckHealthResult{.status = plugin::HealthStatus::kOk, .message = "Data source is working"};
}

}  // namespace vbq::sql
