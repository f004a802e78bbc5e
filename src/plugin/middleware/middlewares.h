// The default handler middlewares, outermost first:
//
//   tenant id → contextual logger → tracing → metrics → logger
//     → header forwarding → alert forwarding → HTTP-archive capture
//     → error source → (plugin middlewares) → final handler
#pragma once

#include <vector>

#include "base/logger.h"
#include "base/metrics.h"
#include "plugin/middleware/handler_middleware.h"
#include "plugin/middleware/har.h"

namespace vbq::plugin {

// The gRPC metadata names the chain reads.
inline constexpr std::string_view kTenantIDMetadata = "tenantid";
inline constexpr std::string_view kLoggerParamsMetadata = "loggerParamsCtxMetadata";
// The alerting marker in request headers (exact key).
inline constexpr std::string_view kFromAlertHeader = "FromAlert";

struct DefaultMiddlewareOptions {
  // Base of every request's contextual logger.
  log::Logger logger = log::Default();
  // Where the request counter is registered.
  metrics::Registry* registry = &metrics::DefaultRegistry();
  HARLimits har_limits;
};

std::vector<HandlerMiddlewarePtr> DefaultHandlerMiddlewares(const DefaultMiddlewareOptions& opts = {});

HandlerMiddlewarePtr TenantIDMiddleware();
HandlerMiddlewarePtr ContextualLoggerMiddleware();
HandlerMiddlewarePtr TracingMiddleware();
// Registers vantora_plugin_request_total in registry.
HandlerMiddlewarePtr MetricsMiddleware(metrics::Registry& registry);
HandlerMiddlewarePtr LoggerMiddleware(log::Logger logger);
HandlerMiddlewarePtr HeaderForwardingMiddleware();
HandlerMiddlewarePtr AlertForwardingMiddleware();
HandlerMiddlewarePtr HTTPArchiveCaptureMiddleware(log::Logger logger, HARLimits limits = {});
HandlerMiddlewarePtr ErrorSourceMiddleware();

// The "key:::value" pairs of the request's "loggerParamsCtxMetadata"
// metadata entries; malformed entries are skipped.
log::Args ContextualAttributesFromIncomingContext(const Context& ctx);

}  // namespace vbq::plugin
