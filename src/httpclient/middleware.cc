/*
 * Defines the outgoing middleware chain. FuncMiddleware turns a function into a named Middleware,
 * and BuildChain nests a list of them around the transport. The default list adds tracing,
 * metrics, basic auth, custom headers, user agent, middleware carried in the request context,
 * downstream-error tagging and a response size limit. State shared across requests is a
 * mutex-guarded logger and span starter, a metrics set built once, and context keys that carry
 * per-request middleware and limits.
 */
#include "httpclient/middleware.h"

#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>

#include "base/metrics.h"
#include "base/result.h"
#include "model/context_values.h"
#include "model/error_source.h"
#include "model/host_config.h"

#ifndef VBQ_HTTP_PLUGIN_ID
// Left empty unless the build defines them, in which case CompiledBuildInfo returns nullopt.
#define VBQ_HTTP_PLUGIN_ID ""
#endif
#ifndef VBQ_HTTP_PLUGIN_VERSION
#define VBQ_HTTP_PLUGIN_VERSION ""
#endif

namespace vbq::httpclient {
namespace {

class FuncMiddleware final : public Middleware {
 public:
  FuncMiddleware(std::string name, MiddlewareFunc fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  RequestSender CreateMiddleware(const Options& opts, RequestSender next) const override {
    return fn_(opts, std::move(next));
  }
  std::string_view MiddlewareName() const override { return name_; }

 private:
  std::string name_;
  MiddlewareFunc fn_;
};

// The tracing wrapper reads the span starter under this lock on every request, so SetSpanStarter
// also affects chains that were built earlier.
std::mutex g_mu;  // guards g_logger, g_span_starter
std::shared_ptr<const log::Logger> g_logger;
SpanStarter g_span_starter;

}  // namespace

MiddlewarePtr NamedMiddleware(std::string name, MiddlewareFunc fn) {
  return std::make_shared<FuncMiddleware>(std::move(name), std::move(fn));
}
MiddlewarePtr UnnamedMiddleware(MiddlewareFunc fn) { return std::make_shared<FuncMiddleware>("", std::move(fn)); }

log::Logger Logger() {
  std::lock_guard lock(g_mu);
  return g_logger ? *g_logger : log::Default();
}
void SetLogger(log::Logger logger) {
  std::lock_guard lock(g_mu);
  g_logger = std::make_shared<const log::Logger>(std::move(logger));
}

void SetSpanStarter(SpanStarter starter) {
  std::lock_guard lock(g_mu);
  g_span_starter = std::move(starter);
}

// Walking the list backwards makes the first entry the outermost wrapper: {A, B} gives
// A(B(final)). Null entries are skipped. Names are checked only after the chain is built; any
// repeated non-empty name fails the whole build, while unnamed entries may repeat.
Result<RequestSender> BuildChain(const Options& opts, const std::vector<MiddlewarePtr>& list, RequestSender final) {
  RequestSender next = std::move(final);
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (*it) next = (*it)->CreateMiddleware(opts, std::move(next));
  }
  std::set<std::string, std::less<>> names;
  for (const auto& m : list) {
    if (!m || m->MiddlewareName().empty()) continue;
    if (!names.emplace(m->MiddlewareName()).second) {
      return Failf("middleware with name {} already exists", m->MiddlewareName());
    }
  }
  return next;
}

// The order is significant. Tracing is outermost and sees everything below it, while the response
// limit sits next to the transport so it can set max_body_bytes. Its limit of 0 means only the
// context, host or environment limits apply.
std::vector<MiddlewarePtr> DefaultMiddlewares() {
  return {TracingMiddleware(),   DataSourceMetricsMiddleware(), BasicAuthMiddleware(),   CustomHeadersMiddleware(),
          UserAgentMiddleware(), ContextualMiddleware(),        ErrorSourceMiddleware(), ResponseLimitMiddleware(0)};
}

// ---- Tracing ------------------------------------------------------------------

MiddlewarePtr TracingMiddleware() {
  return NamedMiddleware("Tracing", [](const Options& opts, RequestSender next) -> RequestSender {
    // The labels are copied when the chain is built, not when each request runs.
    return [labels = opts.labels, next = std::move(next)](Request& req) -> Result<Response> {
      SpanStarter starter;
      {
        std::lock_guard lock(g_mu);
        starter = g_span_starter;
      }
      // Without a starter, or when it returns no span, the request passes through untraced.
      if (!starter) return next(req);
      auto span = starter(req.ctx, "HTTP Outgoing Request", req.header);
      if (!span) return next(req);
      for (const auto& [k, v] : labels) span->SetAttribute(k, v);
      span->SetAttribute("http.url", req.url);
      span->SetAttribute("http.method", req.method);
      auto resp = next(req);
      if (!resp) {
        span->SetError("request failed", resp.error());
      } else {
        // A length of zero or below, including an unknown length, is not recorded.
        if (resp->content_length > 0) span->SetAttribute("http.content_length", resp->content_length);
        span->SetAttribute("http.status_code", static_cast<int64_t>(resp->status));
        // A 4xx or 5xx status marks the span as an error with an empty Error, but the response is
        // still returned unchanged.
        if (resp->status >= 400) {
          span->SetError(fmt::format("error with HTTP status code {}", resp->status), Error());
        }
      }
      span->End();
      return resp;
    };
  });
}

// ---- Metrics ------------------------------------------------------------------

namespace {

struct DataSourceMetrics {
  metrics::CounterVec* requests;
  metrics::HistogramVec* duration;
  metrics::HistogramVec* size_histogram;
  metrics::GaugeVec* size_gauge;
  metrics::GaugeVec* in_flight;
};

// The metrics are registered once, on the first call. Duration buckets span 5 ms to 100 s. The
// size buckets start at 128 bytes and double 27 times, up to 2^33 bytes. The size and in-flight
// metrics have no code or method label.
const DataSourceMetrics& Metrics() {
  static const DataSourceMetrics m = [] {
    auto& r = metrics::DefaultRegistry();
    std::vector<std::string> full = {"datasource_type", "code", "method", "secure_socks_ds_proxy_enabled", "endpoint"};
    std::vector<std::string> short_ = {"datasource_type", "secure_socks_ds_proxy_enabled", "endpoint"};
    DataSourceMetrics d;
    d.requests = &r.Counter({.name = "datasource_request_total",
                             .namespace_ = "plugins",
                             .help = "A counter for outgoing requests for an external data source"},
                            full);
    d.duration =
        &r.Histogram({.name = "datasource_request_duration_seconds",
                      .namespace_ = "plugins",
                      .help = "histogram of durations of outgoing external data source requests sent from Vantora"},
                     full, {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 25, 50, 100});
    d.size_histogram = &r.Histogram({.name = "datasource_response_size_bytes",
                                     .namespace_ = "plugins",
                                     .help = "histogram of external data source response sizes returned to Vantora"},
                                    short_, metrics::ExponentialBuckets(128, 2, 27));
    d.size_gauge = &r.Gauge({.name = "datasource_response_size",
                             .namespace_ = "plugins",
                             .help = "gauge of data source response sizes returned to Vantora in bytes"},
                            short_);
    d.in_flight =
        &r.Gauge({.name = "datasource_request_in_flight",
                  .namespace_ = "plugins",
                  .help = "A gauge of outgoing external data source requests currently being sent by Vantora"},
                 short_);
    return d;
  }();
  return m;
}

// The method label as the usual HTTP instrumentation writes it.
std::string MethodLabel(std::string_view m) {
  static const std::set<std::string, std::less<>> known = {"GET",     "PUT",     "HEAD",   "POST",  "DELETE",
                                                           "CONNECT", "OPTIONS", "NOTIFY", "TRACE", "PATCH"};
  std::string upper(m);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Known methods are lowercased in any input case, so "Get" becomes "get"; an unknown method such
  // as "PROPFIND" keeps its original case.
  if (!known.contains(upper)) return std::string(m);
  for (auto& c : upper) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return upper;
}

// Counts the bytes read; reports them when closed.
class CountingBody final : public Body {
 public:
  CountingBody(std::unique_ptr<Body> inner, metrics::Histogram* hist, metrics::Gauge* gauge)
      : inner_(std::move(inner)), hist_(hist), gauge_(gauge) {}
  // Closing on destruction records the size even when the caller never calls Close; closed_ makes
  // sure it is reported only once.
  ~CountingBody() override { Close(); }
  Result<size_t> Read(std::span<char> buf) override {
    auto n = inner_->Read(buf);
    // Failed reads add nothing to the count.
    if (n) count_ += *n;
    return n;
  }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    inner_->Close();
    hist_->Observe(static_cast<double>(count_));
    gauge_->Set(static_cast<double>(count_));
  }

 private:
  std::unique_ptr<Body> inner_;
  metrics::Histogram* hist_;
  metrics::Gauge* gauge_;
  uint64_t count_ = 0;
  bool closed_ = false;
};

}  // namespace

MiddlewarePtr DataSourceMetricsMiddleware() {
  return NamedMiddleware("datasource_metrics", [](const Options& opts, RequestSender next) -> RequestSender {
    auto type = opts.labels.find("datasource_type");
    // Without a datasource_type label, or if it cannot be sanitized, this middleware passes
    // requests through unmeasured.
    if (type == opts.labels.end()) return next;
    auto sanitized = metrics::SanitizeLabelName(type->second);
    if (!sanitized) {
      Logger().Error("failed to sanitize datasource type", {"error", sanitized.error()});
      return next;
    }
    const DataSourceMetrics& m = Metrics();
    std::string proxy = opts.proxy_options && opts.proxy_options->enabled ? "true" : "false";
    return [&m, ds_type = *sanitized, proxy, next = std::move(next)](Request& req) -> Result<Response> {
      std::string endpoint = model::EndpointFromContext(req.ctx);
      // The in-flight gauge is raised before the call and lowered after it, whatever the outcome.
      metrics::Gauge& in_flight = m.in_flight->With({ds_type, proxy, endpoint});
      in_flight.Inc();
      auto start = Clock::now();
      auto resp = next(req);
      double secs = std::chrono::duration<double>(Clock::now() - start).count();
      in_flight.Dec();
      // A failed request leaves no counter or duration sample; only the in-flight gauge has moved.
      if (!resp) return resp;
      std::string code = std::to_string(resp->status);
      std::string method = MethodLabel(req.method);
      m.requests->With({ds_type, code, method, proxy, endpoint}).Inc();
      m.duration->With({ds_type, code, method, proxy, endpoint}).Observe(secs);
      // Switching Protocols (101) responses are not counted. For other responses the size is
      // reported when the body is closed, so it reflects only the bytes actually read.
      if (resp->status != 101 && resp->body) {
        resp->body =
            std::make_unique<CountingBody>(std::move(resp->body), &m.size_histogram->With({ds_type, proxy, endpoint}),
                                           &m.size_gauge->With({ds_type, proxy, endpoint}));
      }
      return resp;
    };
  });
}

// ---- Headers ------------------------------------------------------------------

namespace {

std::string Base64(std::string_view in) {
  // Four output characters per started group of three input bytes; for example, 7 bytes
  // ("user:pw") give 12 characters including padding.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

MiddlewarePtr BasicAuthMiddleware() {
  return NamedMiddleware("BasicAuth", [](const Options& opts, RequestSender next) -> RequestSender {
    if (!opts.basic_auth) return next;
    // The header value is built once per chain from user and password joined by a colon.
    std::string value = "Basic " + Base64(opts.basic_auth->user + ":" + opts.basic_auth->password);
    return [value, next = std::move(next)](Request& req) {
      // An Authorization header set earlier, by the caller or by another middleware, takes
      // precedence.
      if (!HasHeader(req.header, "Authorization")) SetHeader(req.header, "Authorization", value);
      return next(req);
    };
  });
}

MiddlewarePtr CustomHeadersMiddleware() {
  return NamedMiddleware("CustomHeaders", [](const Options& opts, RequestSender next) -> RequestSender {
    if (opts.header.empty()) return next;
    return [header = opts.header, next = std::move(next)](Request& req) {
      // Each configured header replaces all values of that name. For "Host", only the first value
      // is used and it goes to req.host instead of the header map. Names with no values are
      // skipped.
      for (const auto& [name, values] : header) {
        if (values.empty()) continue;
        if (name == "Host") {
          req.host = values.front();
        } else {
          req.header[name] = values;
        }
      }
      return next(req);
    };
  });
}

std::optional<PluginBuildInfo> CompiledBuildInfo() {
  PluginBuildInfo info{VBQ_HTTP_PLUGIN_ID, VBQ_HTTP_PLUGIN_VERSION};
  // Both the ID and the version must be set, or no user agent is added.
  if (info.plugin_id.empty() || info.version.empty()) return std::nullopt;
  return info;
}

MiddlewarePtr UserAgentMiddleware(std::optional<PluginBuildInfo> info) {
  // Logged once, when the middleware is created, not per request.
  if (!info) {
    Logger().Debug("failed to get plugin build info, HTTP requests will not have a user agent set");
  }
  return NamedMiddleware("UserAgent", [info](const Options&, RequestSender next) -> RequestSender {
    if (!info) return next;
    std::string suffix = fmt::format(" {}/{}", info->plugin_id, info->version);
    return [suffix, next = std::move(next)](Request& req) {
      if (!HasHeader(req.header, "User-Agent")) {
        model::UserAgent ua = model::UserAgentFromContext(req.ctx);
        // For example, with an unknown agent, plugin ID "x" and version "1.2", the header becomes
        // "Vantora x/1.2". A User-Agent that is already present is left untouched.
        SetHeader(req.header, "User-Agent", (ua.unknown ? std::string("Vantora") : ua.String()) + suffix);
      }
      return next(req);
    };
  });
}

// ---- Contextual -----------------------------------------------------------------

namespace {
const ContextKey<std::vector<MiddlewarePtr>> kContextualKey("httpclient.contextual-middleware");
const ContextKey<int64_t> kResponseLimitKey("httpclient.response-limit");
}  // namespace

// Appends to any list already in the context, so nested calls accumulate, and earlier additions
// run first.
Context WithContextualMiddleware(const Context& ctx, const std::vector<MiddlewarePtr>& middlewares) {
  std::vector<MiddlewarePtr> all = ContextualMiddlewareFromContext(ctx);
  all.insert(all.end(), middlewares.begin(), middlewares.end());
  return ctx.WithValue(kContextualKey, std::move(all));
}

std::vector<MiddlewarePtr> ContextualMiddlewareFromContext(const Context& ctx) {
  const auto* v = ctx.Value(kContextualKey);
  return v ? *v : std::vector<MiddlewarePtr>{};
}

MiddlewarePtr ContextualMiddleware() {
  return NamedMiddleware("contextual-middleware", [](const Options& opts, RequestSender next) -> RequestSender {
    // The chain is rebuilt per request from the context list around the rest of the default chain.
    // A duplicate name there fails the request without sending it.
    return [opts, next = std::move(next)](Request& req) -> Result<Response> {
      const auto* list = req.ctx.Value(kContextualKey);
      if (list == nullptr || list->empty()) return next(req);
      VBQ_ASSIGN_OR_RETURN(auto chain, BuildChain(opts, *list, next));
      return (chain)(req);
    };
  });
}

// ---- Error source --------------------------------------------------------------

MiddlewarePtr ErrorSourceMiddleware() {
  return NamedMiddleware("ErrorSource", [](const Options&, RequestSender next) -> RequestSender {
    return [next = std::move(next)](Request& req) -> Result<Response> {
      auto resp = next(req);
      // Only errors recognized as downstream HTTP errors are rewrapped; responses with error
      // statuses pass through untouched.
      if (!resp && model::IsDownstreamHTTPError(resp.error())) return Fail(model::DownstreamError(resp.error()));
      return resp;
    };
  });
}

// ---- Response limit ------------------------------------------------------------

const Error kErrResponseBodyTooLarge = Error::New("http: response body too large");

// Values of zero or below are ignored by ResponseLimitMiddleware.
Context WithResponseLimit(const Context& ctx, int64_t limit) { return ctx.WithValue(kResponseLimitKey, limit); }

namespace {

// Returns 0, meaning not set, when the variable is unset, empty, not entirely a decimal number,
// out of range, or below 1. For example, "1048576" gives 1048576, while "1MB" gives 0.
int64_t EnvResponseLimit() {
  const char* v = std::getenv(std::string(kResponseLimitEnv).c_str());
  if (v == nullptr || *v == '\0') return 0;
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(v, &end, 10);
  if (errno != 0 || *end != '\0' || n < 1) return 0;
  return n;
}

class LimitedBody final : public Body {
 public:
  LimitedBody(std::unique_ptr<Body> inner, int64_t limit, std::map<std::string, std::string> labels)
      : inner_(std::move(inner)), limit_(limit), labels_(std::move(labels)) {}
  ~LimitedBody() override { Close(); }

  Result<size_t> Read(std::span<char> buf) override {
    // Once the limit has been exceeded, every later read repeats the same error.
    if (!err_.ok()) return Fail(err_);
    // read_ never exceeds limit_ because reads are trimmed to what is left, so this never wraps.
    uint64_t left = static_cast<uint64_t>(limit_) - read_;
    if (left == 0) {
      // At the limit: one more byte tells the end from an oversized body.
      char probe;
      // With a limit of 10, a 10-byte body probes zero bytes and ends normally, while an 11-byte
      // body probes one byte and fails. The probed byte is discarded.
      auto n = inner_->Read(std::span<char>(&probe, 1));
      if (!n) return n;
      if (*n == 0) return size_t{0};
      return Fail(Exceeded());
    }
    if (buf.size() > left) buf = buf.first(static_cast<size_t>(left));
    auto n = inner_->Read(buf);
    if (n) read_ += *n;
    return n;
  }
  void Close() override { inner_->Close(); }

 private:
  Error Exceeded() {
    err_ = Errorf("error: {}, response limit is set to: {}", kErrResponseBodyTooLarge, limit_);
    auto label = [&](const char* k) {
      auto it = labels_.find(k);
      return it == labels_.end() ? std::string() : it->second;
    };
    Logger().Warn("downstream response body exceeded limit",
                  {"datasource_uid", label("datasource_uid"), "datasource_name", label("datasource_name"),
                   "limit_bytes", limit_});
    return err_;
  }

  std::unique_ptr<Body> inner_;
  int64_t limit_;
  std::map<std::string, std::string> labels_;
  uint64_t read_ = 0;
  Error err_;
};

}  // namespace

MiddlewarePtr ResponseLimitMiddleware(int64_t limit) {
  // The environment variable is read once, when this middleware is created.
  int64_t env_limit = EnvResponseLimit();
  return NamedMiddleware(
      "response-limit", [limit, env_limit](const Options& opts, RequestSender next) -> RequestSender {
        return [limit, env_limit, labels = opts.labels, next = std::move(next)](Request& req) -> Result<Response> {
          // The precedence is context override, then host configuration, then environment, then
          // the constructor's limit. For example, with the default 0, environment 5000 and nothing
          // else set, the limit is 5000.
          int64_t l = limit;
          const int64_t* override_limit = req.ctx.Value(kResponseLimitKey);
          if (override_limit != nullptr && *override_limit > 0) {
            l = *override_limit;
          } else if (int64_t host = model::VantoraConfigFromContext(req.ctx).ResponseLimit(); host > 0) {
            l = host;
          } else if (env_limit > 0) {
            l = env_limit;
          }
          // A limit below 1 means the response is not limited.
          if (l < 1) return next(req);
          // The transport need not keep more than one byte past the limit.
          uint64_t keep = static_cast<uint64_t>(l) + 1;
          // A max_body_bytes of 0 is treated as unlimited. An existing value is only ever lowered:
          // a limit of 100 gives 101, but an existing 50 is kept.
          if (req.max_body_bytes == 0 || req.max_body_bytes > keep) req.max_body_bytes = keep;
          auto resp = next(req);
          // Errors, upgrade responses and responses without a body are returned unwrapped.
          if (!resp || resp->status == 101 || !resp->body) return resp;
          resp->body = std::make_unique<LimitedBody>(std::move(resp->body), l, labels);
          return resp;
        };
      });
}

}  // namespace vbq::httpclient
