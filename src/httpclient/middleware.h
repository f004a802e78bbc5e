// The outgoing middleware chain and the default middlewares.
//
// The list is applied so that its first element is outermost:
//
//   Tracing → datasource_metrics → BasicAuth → CustomHeaders → UserAgent
//     → contextual-middleware → ErrorSource → response-limit → transport
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/logger.h"
#include "httpclient/options.h"

namespace vbq::httpclient {

// Wraps final in the list (first outermost); duplicate names fail with
// "middleware with name %s already exists".
Result<RequestSender> BuildChain(const Options& opts, const std::vector<MiddlewarePtr>& list, RequestSender final);

std::vector<MiddlewarePtr> DefaultMiddlewares();

// ---- Individual middlewares -------------------------------------------------

// Hooks through which the tracing middleware makes spans; without a
// starter the middleware passes requests through.
class OutgoingSpan {
 public:
  virtual ~OutgoingSpan() = default;
  virtual void SetAttribute(std::string_view key, std::string_view value) = 0;
  virtual void SetAttribute(std::string_view key, int64_t value) = 0;
  virtual void SetError(std::string_view description, const Error& err) = 0;
  virtual void End() = 0;
};
// Starts a client span named name as a child of ctx's span and injects its
// trace context into header.
using SpanStarter =
    std::function<std::unique_ptr<OutgoingSpan>(const Context& ctx, std::string_view name, HTTPHeader& header)>;
void SetSpanStarter(SpanStarter starter);

MiddlewarePtr TracingMiddleware();
MiddlewarePtr DataSourceMetricsMiddleware();
MiddlewarePtr BasicAuthMiddleware();
MiddlewarePtr CustomHeadersMiddleware();

struct PluginBuildInfo {
  std::string plugin_id;
  std::string version;
};
// The build information compiled into this program.
std::optional<PluginBuildInfo> CompiledBuildInfo();
// Without build information the middleware passes through.
MiddlewarePtr UserAgentMiddleware(std::optional<PluginBuildInfo> info = CompiledBuildInfo());

MiddlewarePtr ContextualMiddleware();
Context WithContextualMiddleware(const Context& ctx, const std::vector<MiddlewarePtr>& middlewares);
std::vector<MiddlewarePtr> ContextualMiddlewareFromContext(const Context& ctx);

MiddlewarePtr ErrorSourceMiddleware();

// "http: response body too large"
extern const Error kErrResponseBodyTooLarge;
inline constexpr std::string_view kResponseLimitEnv = "VX_DATAPROXY_RESPONSE_LIMIT";
MiddlewarePtr ResponseLimitMiddleware(int64_t limit);
// A per-request limit that overrides the host configuration and environment.
Context WithResponseLimit(const Context& ctx, int64_t limit);

// The logger of this library (the default logger unless replaced).
log::Logger Logger();
void SetLogger(log::Logger logger);

}  // namespace vbq::httpclient
