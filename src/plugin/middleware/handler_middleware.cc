/*
 * Builds the chain of handler middlewares and the context each request carries through it.
 * BaseHandler passes every call on to next_ unchanged. HandlerFromMiddlewares wraps a final
 * handler in each middleware, innermost first, and hands the result to a MiddlewareHandler. Each
 * MiddlewareHandler method first builds a request context naming its endpoint, then enters the
 * chain. The RequestStatus helpers reduce an Error, or a whole QueryData response, to ok,
 * cancelled or error.
 */
#include "plugin/middleware/handler_middleware.h"

#include "model/context_values.h"
#include "model/error_source.h"
#include "model/host_config.h"

namespace vbq::plugin {

// ---- BaseHandler --------------------------------------------------------------

Error BaseHandler::CallResource(const Context& ctx, const model::CallResourceRequest& req,
                                model::CallResourceResponseSender& sender) {
  // Each BaseHandler method passes ctx, the request and any sender or writer to next_ untouched,
  // so a middleware deriving from it only has to write the calls it changes.
  return next_->CallResource(ctx, req, sender);
}
Result<model::CheckHealthResult> BaseHandler::CheckHealth(const Context& ctx, const model::CheckHealthRequest& req) {
  return next_->CheckHealth(ctx, req);
}
Result<model::CollectMetricsResult> BaseHandler::CollectMetrics(const Context& ctx,
                                                                const model::CollectMetricsRequest& req) {
  return next_->CollectMetrics(ctx, req);
}
Result<model::PublishStreamResponse> BaseHandler::PublishStream(const Context& ctx,
                                                                const model::PublishStreamRequest& req) {
  return next_->PublishStream(ctx, req);
}
Error BaseHandler::QueryChunkedData(const Context& ctx, const model::QueryChunkedDataRequest& req,
                                    model::ChunkedDataWriter& writer) {
  return next_->QueryChunkedData(ctx, req, writer);
}
Result<model::QueryDataResponse> BaseHandler::QueryData(const Context& ctx, const model::QueryDataRequest& req) {
  return next_->QueryData(ctx, req);
}
Error BaseHandler::RunStream(const Context& ctx, const model::RunStreamRequest& req, model::StreamSender& sender) {
  return next_->RunStream(ctx, req, sender);
}
Result<model::SubscribeStreamResponse> BaseHandler::SubscribeStream(const Context& ctx,
                                                                    const model::SubscribeStreamRequest& req) {
  return next_->SubscribeStream(ctx, req);
}

// ---- Composition --------------------------------------------------------------

namespace {

// Adapts a plain function that maps the next handler to a wrapped handler into the
// HandlerMiddleware interface, so a middleware can be given as a function.
class FuncMiddleware final : public HandlerMiddleware {
 public:
  explicit FuncMiddleware(std::function<std::shared_ptr<model::Handler>(std::shared_ptr<model::Handler>)> fn)
      : fn_(std::move(fn)) {}
  std::shared_ptr<model::Handler> CreateHandlerMiddleware(std::shared_ptr<model::Handler> next) const override {
    // The function runs each time the chain is built, not per request, and receives ownership of
    // the next handler.
    return fn_(std::move(next));
  }

 private:
  std::function<std::shared_ptr<model::Handler>(std::shared_ptr<model::Handler>)> fn_;
};

}  // namespace

HandlerMiddlewarePtr HandlerMiddlewareFunc(
    std::function<std::shared_ptr<model::Handler>(std::shared_ptr<model::Handler>)> fn) {
  return std::make_shared<FuncMiddleware>(std::move(fn));
}

Result<std::shared_ptr<MiddlewareHandler>> HandlerFromMiddlewares(
    std::shared_ptr<model::Handler> final_handler, const std::vector<HandlerMiddlewarePtr>& middlewares) {
  // A missing final handler is refused before any middleware is asked to wrap anything.
  if (!final_handler) return Failf("finalHandler cannot be nil");
  std::shared_ptr<model::Handler> current = std::move(final_handler);
  // Walking backwards makes the first listed middleware the outermost. With [A, B] and final
  // handler F, B wraps F first, then A wraps that, so a call enters A, then B, then F. Null
  // entries are skipped, not treated as an error.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
    if (*it) current = (*it)->CreateHandlerMiddleware(std::move(current));
  }
  // The MiddlewareHandler sits outside every middleware, so all of them see the context it builds.
  return std::make_shared<MiddlewareHandler>(std::move(current));
}

// Each step layers one value onto the previous context, starting with a fresh error source holder
// for this request. User and user agent are only added when the plugin context has them.
Context RequestContext(const Context& ctx, std::string_view endpoint, const model::PluginContext& pc) {
  Context c = model::WithErrorSourceHolder(ctx);
  c = model::WithEndpoint(c, std::string(endpoint));
  c = model::WithPluginContext(c, pc);
  c = model::WithVantoraConfig(c, pc.vantora_config);
  if (pc.user) c = model::WithUser(c, *pc.user);
  if (pc.user_agent) c = model::WithUserAgent(c, *pc.user_agent);
  return c;
}

// ---- MiddlewareHandler --------------------------------------------------------

Error MiddlewareHandler::CallResource(const Context& ctx, const model::CallResourceRequest& req,
                                      model::CallResourceResponseSender& sender) {
  // Every MiddlewareHandler method differs only in its endpoint constant, which lets middlewares
  // tell the calls apart through the context alone.
  return handler_->CallResource(RequestContext(ctx, kEndpointCallResource, req.plugin_context), req, sender);
}
Result<model::CheckHealthResult> MiddlewareHandler::CheckHealth(const Context& ctx,
                                                                const model::CheckHealthRequest& req) {
  return handler_->CheckHealth(RequestContext(ctx, kEndpointCheckHealth, req.plugin_context), req);
}
Result<model::CollectMetricsResult> MiddlewareHandler::CollectMetrics(const Context& ctx,
                                                                      const model::CollectMetricsRequest& req) {
  return handler_->CollectMetrics(RequestContext(ctx, kEndpointCollectMetrics, req.plugin_context), req);
}
Result<model::PublishStreamResponse> MiddlewareHandler::PublishStream(const Context& ctx,
                                                                      const model::PublishStreamRequest& req) {
  return handler_->PublishStream(RequestContext(ctx, kEndpointPublishStream, req.plugin_context), req);
}
Error MiddlewareHandler::QueryChunkedData(const Context& ctx, const model::QueryChunkedDataRequest& req,
                                          model::ChunkedDataWriter& writer) {
  return handler_->QueryChunkedData(RequestContext(ctx, kEndpointQueryChunkedData, req.plugin_context), req, writer);
}
Result<model::QueryDataResponse> MiddlewareHandler::QueryData(const Context& ctx, const model::QueryDataRequest& req) {
  return handler_->QueryData(RequestContext(ctx, kEndpointQueryData, req.plugin_context), req);
}
Error MiddlewareHandler::RunStream(const Context& ctx, const model::RunStreamRequest& req,
                                   model::StreamSender& sender) {
  return handler_->RunStream(RequestContext(ctx, kEndpointRunStream, req.plugin_context), req, sender);
}
Result<model::SubscribeStreamResponse> MiddlewareHandler::SubscribeStream(const Context& ctx,
                                                                          const model::SubscribeStreamRequest& req) {
  return handler_->SubscribeStream(RequestContext(ctx, kEndpointSubscribeStream, req.plugin_context), req);
}

// ---- Request status -----------------------------------------------------------

std::string_view RequestStatusText(RequestStatus s) {
  // The switch covers the three enumerators. Any other value falls through to the "error" text
  // below.
  switch (s) {
    case RequestStatus::kOK:
      return "ok";
    case RequestStatus::kCancelled:
      return "cancelled";
    case RequestStatus::kError:
      return "error";
  }
  return "error";
}

RequestStatus RequestStatusFromError(const Error& err) {
  if (err.ok()) return RequestStatus::kOK;
  // A failed call counts as cancelled only when model::IsCancelledError recognises it; every other
  // failure is an error.
  return model::IsCancelledError(err) ? RequestStatus::kCancelled : RequestStatus::kError;
}

// Reduces the per-query errors to the single worst status. An empty responses map yields kOK.
RequestStatus RequestStatusFromQueryDataResponse(const model::QueryDataResponse& resp) {
  RequestStatus worst = RequestStatus::kOK;
  for (const auto& [ref_id, r] : resp.responses) {
    RequestStatus s = RequestStatusFromError(r.error);
    // The status with the greater underlying value wins, so the enum's declaration order decides
    // which status counts as worse.
    if (static_cast<int>(s) > static_cast<int>(worst)) worst = s;
    // Once kError is reached the loop stops early, since later responses cannot change the result.
    if (worst == RequestStatus::kError) break;
  }
  return worst;
}

}  // namespace vbq::plugin
