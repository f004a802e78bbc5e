/*
 * Builds the default handler layers and the outgoing HTTP middlewares that some of them install.
 * Most layers derive from EveryOperation, which routes each operation through the layer's Around
 * with a call that runs the rest of the chain. The forwarding and capture layers instead override
 * only the operations they change and add HTTP middlewares to the context for the handler's
 * outgoing calls. DefaultHandlerMiddlewares nests them, outermost first: tenant id, contextual
 * logger, tracing, metrics, logger, header forwarding, alert forwarding, HTTP-archive capture,
 * error source. The error source layer runs innermost, and the tracing, metrics and logger layers
 * read the source from the context only after their call returns, so they report what it recorded.
 */
#include "plugin/middleware/middlewares.h"

#include <optional>
#include <set>
#include <type_traits>

#include "base/duration.h"
#include "base/profile_labels.h"
#include "base/trace.h"
#include "frame/frame.h"
#include "httpclient/middleware.h"
#include "model/call_context.h"
#include "model/context_values.h"
#include "model/error_source.h"
#include "model/headers.h"

namespace vbq::plugin {

namespace {

// The failure alternative of any operation's result type.
template <typename R>
R Failure(Error err) {
  // Operations that return a plain Error get the error itself; those returning a Result get it
  // wrapped by Fail.
  if constexpr (std::is_same_v<R, Error>) {
    return err;
  } else {
    return Fail(std::move(err));
  }
}

// A layer that runs Derived::Around around every operation but
// QueryChunkedData, which no default middleware touches.
//   template <typename Fn> auto Around(const Context& ctx, Fn&& call)
// where call(ctx) runs the rest of the chain.
template <typename Derived>
class EveryOperation : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;

  // Each lambda captures req and sender by reference; every Around here runs the call before
  // returning, so those references stay valid.
  Error CallResource(const Context& ctx, const model::CallResourceRequest& req,
                     model::CallResourceResponseSender& sender) override {
    return self().Around(ctx, [&](const Context& c) { return next().CallResource(c, req, sender); });
  }
  Result<model::CheckHealthResult> CheckHealth(const Context& ctx, const model::CheckHealthRequest& req) override {
    return self().Around(ctx, [&](const Context& c) { return next().CheckHealth(c, req); });
  }
  Result<model::CollectMetricsResult> CollectMetrics(const Context& ctx,
                                                     const model::CollectMetricsRequest& req) override {
    return self().Around(ctx, [&](const Context& c) { return next().CollectMetrics(c, req); });
  }
  Result<model::PublishStreamResponse> PublishStream(const Context& ctx,
                                                     const model::PublishStreamRequest& req) override {
    return self().Around(ctx, [&](const Context& c) { return next().PublishStream(c, req); });
  }
  Result<model::QueryDataResponse> QueryData(const Context& ctx, const model::QueryDataRequest& req) override {
    return self().Around(ctx, [&](const Context& c) { return next().QueryData(c, req); });
  }
  Error RunStream(const Context& ctx, const model::RunStreamRequest& req, model::StreamSender& sender) override {
    return self().Around(ctx, [&](const Context& c) { return next().RunStream(c, req, sender); });
  }
  Result<model::SubscribeStreamResponse> SubscribeStream(const Context& ctx,
                                                         const model::SubscribeStreamRequest& req) override {
    return self().Around(ctx, [&](const Context& c) { return next().SubscribeStream(c, req); });
  }

 private:
  // The cast is valid because each Derived inherits EveryOperation<Derived>.
  Derived& self() { return static_cast<Derived&>(*this); }
};

// Arguments are captured by value in the factory, so each wrapping of a next handler builds a new
// layer with its own copies.
template <typename Layer, typename... Args>
HandlerMiddlewarePtr MakeMiddleware(Args... args) {
  return HandlerMiddlewareFunc([=](std::shared_ptr<model::Handler> next) -> std::shared_ptr<model::Handler> {
    return std::make_shared<Layer>(std::move(next), args...);
  });
}

// True only for QueryData's result type; it selects the per-response handling at compile time.
template <typename R>
constexpr bool kIsQueryData = std::is_same_v<std::decay_t<R>, Result<model::QueryDataResponse>>;

// ---- 1. Tenant id ---------------------------------------------------------------

class TenantIDLayer final : public EveryOperation<TenantIDLayer> {
 public:
  using EveryOperation::EveryOperation;
  template <typename Fn>
  auto Around(const Context& ctx, Fn&& call) {
    // The tenant id comes from incoming gRPC metadata; missing metadata, an absent key or an empty
    // value leaves the context unchanged.
    if (const model::GrpcMetadata* md = model::IncomingMetadata(ctx)) {
      auto it = md->find(std::string(kTenantIDMetadata));
      if (it != md->end() && !it->second.empty()) return call(model::WithTenantID(ctx, it->second));
    }
    return call(ctx);
  }
};

// ---- 2. Contextual logger -------------------------------------------------------

class ContextualLoggerLayer final : public EveryOperation<ContextualLoggerLayer> {
 public:
  using EveryOperation::EveryOperation;
  template <typename Fn>
  auto Around(const Context& ctx, Fn&& call) {
    // Plugin id and version are always set. Endpoint and trace id follow when non-empty. Data
    // source name and uid, and the user name, are added only when data source settings exist.
    const model::PluginContext& pc = model::PluginConfigFromContext(ctx);
    log::Args attrs{"pluginId", pc.plugin_id, "pluginVersion", pc.plugin_version};
    if (std::string endpoint = model::EndpointFromContext(ctx); !endpoint.empty()) {
      attrs.insert(attrs.end(), {"endpoint", std::move(endpoint)});
    }
    if (std::string trace_id = trace::TraceIDFromContext(ctx); !trace_id.empty()) {
      attrs.insert(attrs.end(), {"traceId", std::move(trace_id)});
    }
    if (const auto& ds = pc.data_source_instance_settings) {
      attrs.insert(attrs.end(), {"dsName", ds->name, "dsUid", ds->uid});
      if (pc.user) attrs.insert(attrs.end(), {"uname", pc.user->name});
    }
    // Attribute pairs taken from incoming metadata are appended last.
    log::Args extra = ContextualAttributesFromIncomingContext(ctx);
    attrs.insert(attrs.end(), extra.begin(), extra.end());
    return call(log::WithContextualAttributes(ctx, attrs));
  }
};

// ---- 3. Tracing -----------------------------------------------------------------

class TracingLayer final : public EveryOperation<TracingLayer> {
 public:
  using EveryOperation::EveryOperation;
  template <typename Fn>
  auto Around(const Context& ctx, Fn&& call) {
    const model::PluginContext& pc = model::PluginConfigFromContext(ctx);
    std::vector<trace::Attribute> attrs{{"plugin_id", pc.plugin_id}, {"org_id", pc.org_id}};
    if (std::string tenant = model::TenantIDFromContext(ctx); !tenant.empty())
      attrs.push_back({"tenant_id", std::move(tenant)});
    // The span is named after the endpoint stored in the context, e.g. "sdk.queryData".
    std::string span_name = "sdk." + model::EndpointFromContext(ctx);
    auto [span_ctx, span] = trace::StartSpan(ctx, span_name, std::move(attrs));
    if (const auto& ds = pc.data_source_instance_settings) {
      span->SetAttribute("datasource_name", ds->name);
      span->SetAttribute("datasource_uid", ds->uid);
    }
    if (pc.user) span->SetAttribute("user", pc.user->name);
    auto result = [&] {
      // CPU samples taken while a recorded span runs carry its name and id.
      std::optional<ProfileLabelScope> labels;
      // The optional destroys the label scope when the lambda returns, so the labels cover only
      // the call and only for sampled spans.
      if (trace::SpanContext sc = span->GetSpanContext(); sc.IsSampled()) labels.emplace(span_name, sc.SpanIDHex());
      return call(span_ctx);
    }();
    // For QueryData the status is the worst among the responses, so a partial failure marks the
    // span even when the call itself succeeded.
    span->SetAttribute("request_status", std::string(RequestStatusText(RequestStatusOf(result))));
    // Read after the call, so it reflects the source recorded by the inner layers.
    span->SetAttribute("status_source", model::ErrorSourceFromContext(ctx));
    // Only a call error sets the span's error status; errors inside individual responses do not.
    if (Error err = CallError(result); !err.ok()) {
      span->SetErrorStatus(err.message());
      span->RecordError(err);
    }
    span->End();
    return result;
  }
};

// ---- 4. Metrics -----------------------------------------------------------------

class MetricsLayer final : public EveryOperation<MetricsLayer> {
 public:
  // The counter vector is held by a non-owning pointer and must outlive every layer built from it.
  MetricsLayer(std::shared_ptr<model::Handler> next, metrics::CounterVec* requests)
      : EveryOperation(std::move(next)), requests_(requests) {}
  template <typename Fn>
  auto Around(const Context& ctx, Fn&& call) {
    // Counts after the call, so status and status source reflect its outcome.
    auto result = call(ctx);
    requests_
        ->With({model::EndpointFromContext(ctx), RequestStatusText(RequestStatusOf(result)),
                model::ErrorSourceFromContext(ctx)})
        .Inc();
    return result;
  }

 private:
  metrics::CounterVec* requests_;
};

// ---- 5. Logger ------------------------------------------------------------------

class LoggerLayer final : public EveryOperation<LoggerLayer> {
 public:
  LoggerLayer(std::shared_ptr<model::Handler> next, log::Logger logger)
      : EveryOperation(std::move(next)), logger_(std::move(logger)) {}
  template <typename Fn>
  auto Around(const Context& ctx, Fn&& call) {
    // The logger comes from the context, so it carries the attributes the contextual logger layer
    // set further out.
    const log::Logger l = logger_.FromContext(ctx);
    l.Debug("Plugin Request Started");
    const auto start = Clock::now();
    auto result = call(ctx);
    const auto elapsed = Clock::now() - start;
    // For QueryData, each response carrying an error is logged on its own, with its source or
    // "plugin" when the source is not valid.
    if constexpr (kIsQueryData<decltype(result)>) {
      if (result) {
        for (const auto& [ref_id, r] : result->responses) {
          if (r.error.ok()) continue;
          l.Error("Partial data response error",
                  {"refID", ref_id, "status", r.status.code, "error", r.error, "statusSource",
                   model::ValidSource(r.error_source) ? r.error_source : std::string(model::kSourcePlugin)});
        }
      }
    }
    const RequestStatus status = RequestStatusOf(result);
    log::Args args{"status", RequestStatusText(status), "duration", DurationString(elapsed)};
    if (Error err = CallError(result); !err.ok()) args.insert(args.end(), {"error", err});
    args.insert(args.end(), {"statusSource", model::ErrorSourceFromContext(ctx)});
    // Logs at error level only for kError. A QueryData call that returns normally counts as an
    // error when one of its responses does.
    l.Log(status == RequestStatus::kError ? log::Level::kError : log::Level::kInfo, "Plugin Request Completed", args);
    return result;
  }

 private:
  log::Logger logger_;
};

// ---- 6. Header forwarding -------------------------------------------------------

// Headers that describe the caller's own message and connection. The
// transport sends header maps as they are, so a forwarded Content-Length
// would misframe the outgoing request; the transport sets these itself.
bool FramingHeader(std::string_view canonical) {
  return canonical == "Content-Length" || canonical == "Transfer-Encoding" || canonical == "Host" ||
         canonical == "Connection";
}

// The forwarded headers live in one shared immutable map, so every sender built from this
// middleware reads the same headers.
httpclient::MiddlewarePtr ForwardHeadersHTTPMiddleware(model::HTTPHeader headers) {
  auto shared = std::make_shared<const model::HTTPHeader>(std::move(headers));
  return httpclient::NamedMiddleware(
      "sdk-forward-http-headers",
      [shared](const httpclient::Options& opts, httpclient::RequestSender next) -> httpclient::RequestSender {
        // A client whose options turn header forwarding off gets next unwrapped.
        if (!opts.forward_http_headers) return next;
        return [shared, next = std::move(next)](httpclient::Request& req) {
          const model::HTTPHeader& forwarded = *shared;
          // Whatever the client set itself wins, however it spelled the name.
          std::set<std::string, std::less<>> present;
          // Names are compared in canonical form, and entries with no values do not count as set.
          // E.g. a client's "authorization" blocks a forwarded "Authorization".
          for (const auto& [name, values] : req.header) {
            if (!values.empty()) present.insert(model::CanonicalHeaderKey(name));
          }
          for (const auto& [name, values] : forwarded) {
            std::string canonical = model::CanonicalHeaderKey(name);
            if (present.contains(canonical) || FramingHeader(canonical)) continue;
            // Forwarded values are appended under the canonical name.
            auto& dst = req.header[canonical];
            dst.insert(dst.end(), values.begin(), values.end());
          }
          return next(req);
        };
      });
}

Context WithForwardedHeaders(const Context& ctx, model::HTTPHeader forwarded) {
  // An empty header map adds no middleware and returns the context unchanged.
  if (forwarded.empty()) return ctx;
  return httpclient::WithContextualMiddleware(ctx, {ForwardHeadersHTTPMiddleware(std::move(forwarded))});
}

class HeaderForwardingLayer final : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;
  Result<model::QueryDataResponse> QueryData(const Context& ctx, const model::QueryDataRequest& req) override {
    // Only QueryData, CheckHealth and CallResource forward headers; the other operations pass
    // through BaseHandler untouched.
    return next().QueryData(WithForwardedHeaders(ctx, model::GetHTTPHeaders(req.headers)), req);
  }
  Result<model::CheckHealthResult> CheckHealth(const Context& ctx, const model::CheckHealthRequest& req) override {
    return next().CheckHealth(WithForwardedHeaders(ctx, model::GetHTTPHeaders(req.headers)), req);
  }
  Error CallResource(const Context& ctx, const model::CallResourceRequest& req,
                     model::CallResourceResponseSender& sender) override {
    return next().CallResource(WithForwardedHeaders(ctx, model::GetHTTPHeaders(req.headers)), req, sender);
  }
};

// ---- 7. Alert forwarding --------------------------------------------------------

Context WithAlertMarker(const Context& ctx, std::string marker) {
  // An empty marker adds no middleware.
  if (marker.empty()) return ctx;
  auto m = httpclient::NamedMiddleware(
      "sdk-forward-alert-header",
      [marker = std::move(marker)](const httpclient::Options&,
                                   httpclient::RequestSender next) -> httpclient::RequestSender {
        return [marker, next = std::move(next)](httpclient::Request& req) {
          // Sets the alert header on every outgoing request made with this context.
          httpclient::SetHeader(req.header, kFromAlertHeader, marker);
          return next(req);
        };
      });
  return httpclient::WithContextualMiddleware(ctx, {std::move(m)});
}

// These request headers hold one string per name; the marker is empty when the header is absent.
std::string Marker(const model::RequestHeaders& headers) {
  auto it = headers.find(std::string(kFromAlertHeader));
  return it == headers.end() ? std::string() : it->second;
}

class AlertForwardingLayer final : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;
  Result<model::QueryDataResponse> QueryData(const Context& ctx, const model::QueryDataRequest& req) override {
    return next().QueryData(WithAlertMarker(ctx, Marker(req.headers)), req);
  }
  Result<model::CheckHealthResult> CheckHealth(const Context& ctx, const model::CheckHealthRequest& req) override {
    return next().CheckHealth(WithAlertMarker(ctx, Marker(req.headers)), req);
  }
  Error CallResource(const Context& ctx, const model::CallResourceRequest& req,
                     model::CallResourceResponseSender& sender) override {
    // CallResource headers hold a list per name; only the first value is used, and an empty list
    // leaves the marker empty, so the context is unchanged.
    std::string marker;
    auto it = req.headers.find(std::string(kFromAlertHeader));
    if (it != req.headers.end() && !it->second.empty()) marker = it->second.front();
    return next().CallResource(WithAlertMarker(ctx, std::move(marker)), req, sender);
  }
};

// ---- 8. HTTP-archive capture ----------------------------------------------------

// Where a data source could record its query interactions; the capture
// buffer serves as the recorder.
const ContextKey<std::shared_ptr<HARCapture>> kQueryRecorderKey("query interaction recorder");

class HARCaptureLayer final : public BaseHandler {
 public:
  HARCaptureLayer(std::shared_ptr<model::Handler> next, log::Logger logger, HARLimits limits)
      : BaseHandler(std::move(next)), logger_(std::move(logger)), limits_(limits) {}

  Result<model::QueryDataResponse> QueryData(const Context& ctx, const model::QueryDataRequest& req) override {
    auto flag = req.headers.find(std::string(kHARCaptureHeader));
    // Capture runs only when the header value is exactly "true"; any other value, or none, runs
    // the next handler unchanged.
    if (flag == req.headers.end() || flag->second != "true") return next().QueryData(ctx, req);

    // A fresh capture per request is shared by the HTTP middleware and the context key, so both
    // reach the same buffer.
    auto capture = std::make_shared<HARCapture>(limits_);
    Context c = httpclient::WithContextualMiddleware(ctx, {HARCaptureHTTPMiddleware(capture)});
    c = c.WithValue(kQueryRecorderKey, capture);
    auto result = next().QueryData(c, req);
    // With no outgoing calls recorded, or a render failure, the result is returned untouched.
    if (capture->Empty()) return result;
    auto archive = capture->Render();
    if (!archive) return result;

    // The ref id is kHARRefID followed by the data source uid when there is one, e.g. "__har__abc"
    // for uid "abc".
    std::string ref_id(kHARRefID);
    const auto& ds = req.plugin_context.data_source_instance_settings;
    if (ds && !ds->uid.empty()) ref_id += ds->uid;
    // If the plugin already answered under that ref id, its data is kept and the archive is
    // dropped.
    if (result && result->responses.contains(ref_id)) {
      logger_.FromContext(ctx).Warn(
          "HAR capture: reserved refID already used by the plugin response; skipping capture frame to avoid "
          "overwriting real data",
          {"refID", ref_id});
      return result;
    }
    // A failed call becomes a successful response that holds only the capture frame, with the
    // error kept in the frame meta and on the data response.
    Error call_err = result ? Error() : result.error();
    model::QueryDataResponse resp = result ? std::move(*result) : model::QueryDataResponse{};

    // The rendered archive is stored as a string under "har" in the frame's custom meta.
    json::Json custom = json::Json::object();
    custom["har"] = std::move(*archive);
    if (!call_err.ok()) custom["queryError"] = call_err.str();
    frame::FrameMeta meta;
    meta.custom = std::move(custom);
    auto f = std::make_unique<frame::Frame>();
    f->name = ref_id;
    f->SetMeta(std::move(meta));

    model::DataResponse dr;
    dr.frames.push_back(std::move(f));
    if (!call_err.ok()) {
      // The error source layer runs inside this one and never sees this
      // response: classify it here so the host gets a source and status.
      dr.error = call_err;
      dr.error_source =
          std::string(model::IsDownstreamError(call_err) ? model::kSourceDownstream : model::kSourcePlugin);
      dr.status = model::StatusFromError(call_err);
    }
    resp.responses.emplace(std::move(ref_id), std::move(dr));
    return resp;
  }

 private:
  log::Logger logger_;
  HARLimits limits_;
};

// ---- 9. Error source ------------------------------------------------------------

class ErrorSourceLayer final : public EveryOperation<ErrorSourceLayer> {
 public:
  using EveryOperation::EveryOperation;
  template <typename Fn>
  auto Around(const Context& ctx, Fn&& call) {
    // For a failed call, a downstream error marks the context source as downstream. If recording
    // that fails, the result becomes a failure joining both errors. Other failures return
    // unchanged.
    auto result = call(ctx);
    using R = decltype(result);
    if (Error err = CallError(result); !err.ok()) {
      if (model::IsDownstreamError(err)) {
        if (Error set = model::WithSource(ctx, std::string(model::kSourceDownstream)); !set.ok()) {
          return Failure<R>(Errorf("failed to set downstream error source: {}", Join({err, set})));
        }
      }
      return result;
    }
    // For a successful QueryData, responses with an error get a source and a status when they lack
    // valid ones.
    if constexpr (kIsQueryData<R>) {
      bool any_error = false;
      bool all_downstream = true;
      for (auto& [ref_id, r] : result->responses) {
        if (r.error.ok()) continue;
        any_error = true;
        if (!model::ValidSource(r.error_source)) {
          r.error_source =
              std::string(model::IsDownstreamError(r.error) ? model::kSourceDownstream : model::kSourcePlugin);
        }
        if (!r.status.Valid()) r.status = model::StatusFromError(r.error);
        // The context is marked downstream only when at least one response failed and every failed
        // one is downstream; one downstream and one plugin error leave it unchanged.
        all_downstream = all_downstream && r.error_source == model::kSourceDownstream;
      }
      if (any_error && all_downstream) {
        if (Error set = model::WithSource(ctx, std::string(model::kSourceDownstream)); !set.ok()) {
          // A result cannot carry both a response and an error; the
          // failure is the more useful of the two to report.
          return Failure<R>(Errorf("failed to set downstream status source: {}", set));
        }
      }
    }
    return result;
  }
};

}  // namespace

// Returns alternating key and value entries, one pair per matching metadata entry.
log::Args ContextualAttributesFromIncomingContext(const Context& ctx) {
  log::Args out;
  const model::GrpcMetadata* md = model::IncomingMetadata(ctx);
  if (md == nullptr) return out;
  for (const auto& [name, value] : *md) {
    // Names are matched case-insensitively, comparing lengths first.
    if (name.size() != kLoggerParamsMetadata.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(name[i])) ==
             std::tolower(static_cast<unsigned char>(kLoggerParamsMetadata[i]));
    }
    if (!same) continue;
    size_t sep = value.find(":::");
    // The value must be "key:::value" with both parts non-empty. "user:::42" adds user and 42,
    // while ":::42" and "user:::" are skipped.
    if (sep == std::string::npos || sep == 0 || sep + 3 >= value.size()) continue;
    // Exactly two parts: a second separator makes it malformed.
    if (value.find(":::", sep + 3) != std::string::npos) continue;
    out.emplace_back(value.substr(0, sep));
    out.emplace_back(value.substr(sep + 3));
  }
  return out;
}

HandlerMiddlewarePtr TenantIDMiddleware() { return MakeMiddleware<TenantIDLayer>(); }
HandlerMiddlewarePtr ContextualLoggerMiddleware() { return MakeMiddleware<ContextualLoggerLayer>(); }
HandlerMiddlewarePtr TracingMiddleware() { return MakeMiddleware<TracingLayer>(); }

HandlerMiddlewarePtr MetricsMiddleware(metrics::Registry& registry) {
  // The label names match the order in which MetricsLayer passes endpoint, status and status
  // source.
  metrics::CounterVec* requests = &registry.Counter({.name = "request_total",
                                                     .namespace_ = "vantora",
                                                     .subsystem = "plugin",
                                                     .help = "The total amount of plugin requests"},
                                                    {"endpoint", "status", "status_source"});
  return MakeMiddleware<MetricsLayer>(requests);
}

HandlerMiddlewarePtr LoggerMiddleware(log::Logger logger) { return MakeMiddleware<LoggerLayer>(std::move(logger)); }
HandlerMiddlewarePtr HeaderForwardingMiddleware() { return MakeMiddleware<HeaderForwardingLayer>(); }
HandlerMiddlewarePtr AlertForwardingMiddleware() { return MakeMiddleware<AlertForwardingLayer>(); }
HandlerMiddlewarePtr HTTPArchiveCaptureMiddleware(log::Logger logger, HARLimits limits) {
  return MakeMiddleware<HARCaptureLayer>(std::move(logger), limits);
}
HandlerMiddlewarePtr ErrorSourceMiddleware() { return MakeMiddleware<ErrorSourceLayer>(); }

std::vector<HandlerMiddlewarePtr> DefaultHandlerMiddlewares(const DefaultMiddlewareOptions& opts) {
  // The list order sets the nesting, first outermost. opts.registry is dereferenced, so it must be
  // non-null, and one logger serves both the logger layer and the capture layer's warning.
  return {TenantIDMiddleware(),          ContextualLoggerMiddleware(),
          TracingMiddleware(),           MetricsMiddleware(*opts.registry),
          LoggerMiddleware(opts.logger), HeaderForwardingMiddleware(),
          AlertForwardingMiddleware(),   HTTPArchiveCaptureMiddleware(opts.logger, opts.har_limits),
          ErrorSourceMiddleware()};
}

}  // namespace vbq::plugin
