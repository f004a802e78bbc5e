/*
 * Installs process-wide tracing from the environment the host passes: SetupTracer reads the
 * collector address, propagation list and sampler settings, then builds an OTLP exporter over
 * gRPC, a parent-based root sampler, a batching processor and a provider, and publishes the tracer
 * and propagator globally. The provider, processor and any RemoteSampler are also kept in one
 * static record that ShutdownTracer empties, so SetupTracer must run first and ShutdownTracer only
 * finds work once. Incoming gRPC calls get a server span and a registered context through an
 * interceptor, and outgoing HTTP requests get a client span plus injected headers. RemoteSampler
 * polls a strategy document on its own thread and swaps the sampler that ShouldSample consults.
 */
#include "plugin/tracing.h"

#include <google/protobuf/arena.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/json.h"
#include "base/strings.h"
#include "httpclient/client.h"
#include "httpclient/middleware.h"
#include "httpclient/request.h"
#include "model/context_values.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace vbq::plugin {

namespace otlp = opentelemetry::proto;

namespace {

// Service name for the remote strategy query when build info yields no plugin id.
constexpr std::string_view kDefaultRemoteServiceName = "vantora-plugin";

// Shared between SetupTracer, ShutdownTracer and InstalledSpanProcessor; ShutdownTracer moves the
// pointers out, so a second shutdown finds provider empty and returns.
struct Installed {
  std::mutex mu;  // guards the fields below
  std::shared_ptr<trace::TracerProvider> provider;
  std::shared_ptr<trace::BatchSpanProcessor> processor;
  std::shared_ptr<RemoteSampler> remote;
};
// Allocated once and never deleted, so the record stays valid for the whole process run, static
// destruction included.
Installed& State() {
  static auto* s = new Installed();
  return *s;
}

// Empty whenever the global tracer is not an SdkTracer, such as after SetTracer(nullptr); callers
// then start no span but still propagate context.
std::shared_ptr<trace::SdkTracer> RecordingTracer() {
  return std::dynamic_pointer_cast<trace::SdkTracer>(trace::GetTracer());
}

// Any alternative other than string, int64_t or bool falls into the double branch, so a new
// variant alternative would compile as set_double_value.
void ToAnyValue(const trace::AttributeValue& v, otlp::common::v1::AnyValue* out) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out->set_string_value(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out->set_int_value(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out->set_bool_value(x);
        } else {
          out->set_double_value(x);
        }
      },
      v);
}

// Templated over the repeated KeyValue field so resource, span and event attributes share one
// conversion; order is kept.
template <typename Repeated>
void AddAttributes(const std::vector<trace::Attribute>& attrs, Repeated* out) {
  for (const trace::Attribute& a : attrs) {
    auto* kv = out->Add();
    kv->set_key(a.key);
    ToAnyValue(a.value, kv->mutable_value());
  }
}

// Turns each batch into one request with a single resource and a single scope and sends it as one
// blocking Export RPC; Cancel can abort that RPC.
class OTLPExporter final : public trace::SpanExporter {
 public:
  OTLPExporter(std::shared_ptr<grpc::Channel> channel, std::vector<trace::Attribute> resource, std::string scope)
      : channel_(channel),
        stub_(otlp::collector::trace::v1::TraceService::NewStub(std::move(channel))),
        resource_(std::move(resource)),
        scope_(std::move(scope)) {}

  Error Export(const std::vector<trace::SpanData>& batch, Clock::time_point deadline) override {
    // Once cancelled, every later export fails here before any encoding.
    if (cancelled_.load()) return Errorf("traces export: cancelled");
    // While the collector is known to be unreachable the call would fail
    // at once anyway: skip encoding the batch. The channel keeps retrying
    // the connection in the background.
    if (channel_->GetState(true) == GRPC_CHANNEL_TRANSIENT_FAILURE) {
      return Errorf("traces export: collector unavailable");
    }
    // One arena per batch: the request is many small messages freed at once.
    google::protobuf::Arena arena;
    // The request and all its submessages live on the arena and die when Export returns.
    auto& req = *google::protobuf::Arena::CreateMessage<otlp::collector::trace::v1::ExportTraceServiceRequest>(&arena);
    auto* rs = req.add_resource_spans();
    AddAttributes(resource_, rs->mutable_resource()->mutable_attributes());
    auto* ss = rs->add_scope_spans();
    ss->mutable_scope()->set_name(scope_);
    for (const trace::SpanData& d : batch) {
      auto* s = ss->add_spans();
      // Ids are copied as raw bytes, not as hex text.
      s->set_trace_id(d.context.trace_id.data(), d.context.trace_id.size());
      s->set_span_id(d.context.span_id.data(), d.context.span_id.size());
      if (!d.context.trace_state.empty()) s->set_trace_state(d.context.trace_state);
      // An all-zero parent id marks a root span, so the field is left unset.
      if (std::any_of(d.parent_span_id.begin(), d.parent_span_id.end(), [](uint8_t b) { return b != 0; })) {
        s->set_parent_span_id(d.parent_span_id.data(), d.parent_span_id.size());
      }
      s->set_flags(d.context.flags);
      s->set_name(d.name);
      // The cast carries the numeric value unchanged, so the SDK's kind numbering has to match
      // OTLP's.
      s->set_kind(static_cast<otlp::trace::v1::Span::SpanKind>(d.kind));
      s->set_start_time_unix_nano(static_cast<uint64_t>(d.start_unix_nano));
      s->set_end_time_unix_nano(static_cast<uint64_t>(d.end_unix_nano));
      AddAttributes(d.attributes, s->mutable_attributes());
      s->set_dropped_attributes_count(d.dropped_attributes);
      for (const trace::SpanEvent& e : d.events) {
        auto* ev = s->add_events();
        ev->set_time_unix_nano(static_cast<uint64_t>(e.time_unix_nano));
        ev->set_name(e.name);
        AddAttributes(e.attributes, ev->mutable_attributes());
      }
      // An unset status leaves the status message absent altogether.
      if (d.status != trace::StatusCode::kUnset) {
        s->mutable_status()->set_code(static_cast<otlp::trace::v1::Status::StatusCode>(d.status));
        s->mutable_status()->set_message(d.status_message);
      }
    }
    grpc::ClientContext ctx;
    // Moves the steady-clock deadline onto the system clock by its remaining time: with 3 s left
    // the call gets now + 3 s. An already passed deadline gives a past one, and gRPC fails the
    // call at once.
    ctx.set_deadline(std::chrono::system_clock::now() + (deadline - Clock::now()));
    auto& resp =
        *google::protobuf::Arena::CreateMessage<otlp::collector::trace::v1::ExportTraceServiceResponse>(&arena);
    {
      std::lock_guard lock(mu_);
      // Cancel sets the flag under the same mutex, so either Cancel sees inflight_ and cancels
      // this call, or this check sees the flag; no call can start unnoticed between them.
      if (cancelled_.load()) return Errorf("traces export: cancelled");
      inflight_ = &ctx;
    }
    grpc::Status st = stub_->Export(&ctx, req, &resp);
    {
      std::lock_guard lock(mu_);
      // Cleared before ctx leaves scope, so Cancel never reaches a destroyed context.
      inflight_ = nullptr;
    }
    if (!st.ok()) return Errorf("traces export: {}", st.error_message());
    return {};
  }

  // The flag stays set, so the exporter refuses all exports after this.
  void Cancel() override {
    std::lock_guard lock(mu_);
    cancelled_.store(true);
    if (inflight_ != nullptr) inflight_->TryCancel();
  }

 private:
  std::mutex mu_;                            // guards inflight_
  grpc::ClientContext* inflight_ = nullptr;  // the call Cancel ends
  // Atomic so the first check in Export can read it without taking mu_.
  std::atomic<bool> cancelled_{false};
  // Kept beside the stub to query the connection state before encoding.
  const std::shared_ptr<grpc::Channel> channel_;
  const std::unique_ptr<otlp::collector::trace::v1::TraceService::Stub> stub_;
  const std::vector<trace::Attribute> resource_;
  const std::string scope_;
};

// ---- Server instrumentation ----------------------------------------------------------

class ServerTracingInterceptor final : public grpc::experimental::Interceptor {
 public:
  // One per served call: Begin runs at the initial-metadata hook, Finish at the status hook or in
  // the destructor.
  explicit ServerTracingInterceptor(grpc::experimental::ServerRpcInfo* info)
      : call_(info->server_context()), method_(info->method()) {}
  // Covers a call whose status hook never ran; Finish does nothing the second time because it
  // clears registered_ and span_.
  ~ServerTracingInterceptor() override { Finish(); }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    using HP = grpc::experimental::InterceptionHookPoints;
    if (methods->QueryInterceptionHookPoint(HP::POST_RECV_INITIAL_METADATA)) Begin(*methods->GetRecvInitialMetadata());
    // span_ is empty when no recording tracer was installed at Begin, and then only Finish's
    // unregistering runs.
    if (methods->QueryInterceptionHookPoint(HP::PRE_SEND_STATUS) && span_) {
      grpc::Status st = methods->GetSendStatus();
      span_->SetAttribute("rpc.grpc.status_code", static_cast<int64_t>(st.error_code()));
      if (!st.ok()) span_->SetErrorStatus(st.error_message());
      Finish();
    }
    // Every hook must proceed, or the call stalls at that point.
    methods->Proceed();
  }

 private:
  void Begin(const std::multimap<grpc::string_ref, grpc::string_ref>& md) {
    // Linear scan of the metadata; the first matching key wins and a missing key yields an empty
    // string.
    trace::TextMapGetter get = [&md](std::string_view key) -> std::string {
      for (const auto& [k, v] : md) {
        if (std::string_view(k.data(), k.size()) == key) return std::string(v.data(), v.size());
      }
      return {};
    };
    // Starts from Background, so ctx holds only what the caller sent.
    Context ctx = trace::GetPropagator()->Extract(Context::Background(), get);
    if (auto tracer = RecordingTracer()) {
      // "/pkg.Service/Method" becomes span name "pkg.Service/Method", rpc.service "pkg.Service"
      // and rpc.method "Method"; with no second slash the whole name is the service and the method
      // is empty.
      std::string_view full = method_;
      if (!full.empty() && full.front() == '/') full.remove_prefix(1);
      size_t slash = full.find('/');
      std::vector<trace::Attribute> attrs{
          {"rpc.system", std::string("grpc")},
          {"rpc.service", std::string(full.substr(0, slash))},
          {"rpc.method", std::string(slash == std::string_view::npos ? std::string_view() : full.substr(slash + 1))}};
      std::tie(ctx, span_) = tracer->Start(ctx, full, std::move(attrs), trace::SpanKind::kServer);
    }
    // Registered even without a span, so the handler still continues from the caller's extracted
    // context.
    trace::RegisterCall(call_, std::move(ctx));
    registered_ = true;
  }

  // Unregisters before ending the span; both steps are guarded, so repeated calls are harmless.
  void Finish() {
    if (registered_) {
      trace::UnregisterCall(call_);
      registered_ = false;
    }
    if (span_) {
      span_->End();
      span_.reset();
    }
  }

  // Only used as the key for RegisterCall and UnregisterCall.
  const void* const call_;
  const std::string method_;
  std::shared_ptr<trace::Span> span_;
  bool registered_ = false;
};

class ServerTracingFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  // A nullptr return runs the call without this interceptor.
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    // Unserved methods arrive as "unknown" and never reach a handler.
    if (info->method() == nullptr || info->method()[0] != '/') return nullptr;
    return new ServerTracingInterceptor(info);
  }
};

// ---- Outgoing HTTP ---------------------------------------------------------------------

class HTTPSpan final : public httpclient::OutgoingSpan {
 public:
  // Adapts an SDK span to the HTTP client's span interface.
  explicit HTTPSpan(std::shared_ptr<trace::Span> span) : span_(std::move(span)) {}
  void SetAttribute(std::string_view key, std::string_view value) override {
    span_->SetAttribute(key, std::string(value));
  }
  void SetAttribute(std::string_view key, int64_t value) override { span_->SetAttribute(key, value); }
  // The error status is set even for an ok err; only a non-ok err is also recorded as an error
  // event.
  void SetError(std::string_view description, const Error& err) override {
    span_->SetErrorStatus(description);
    if (!err.ok()) span_->RecordError(err);
  }
  void End() override { span_->End(); }

 private:
  const std::shared_ptr<trace::Span> span_;
};

}  // namespace

// Reads the variable at each call; a set but empty variable yields "" rather than nullopt.
EnvLookup ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

// "w3c,,jaeger" gives a composite of two; "jaeger" alone is returned unwrapped; "" or "," gives
// W3C trace context plus baggage; " w3c" or "b3" fails, since entries are not trimmed.
Result<std::shared_ptr<const trace::Propagator>> NewPropagator(std::string_view list) {
  std::vector<std::shared_ptr<const trace::Propagator>> members;
  while (true) {
    size_t comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    if (entry == "w3c") {
      members.push_back(trace::W3CTraceContextPropagator());
    } else if (entry == "jaeger") {
      members.push_back(trace::JaegerPropagator());
    } else if (!entry.empty()) {
      return Failf("unsupported OpenTelemetry propagator: {}", Quote(entry));
    }
    // The last entry has no comma after it, so the loop ends once it is handled.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (members.empty()) {
    return trace::CompositePropagator({trace::W3CTraceContextPropagator(), trace::W3CBaggagePropagator()});
  }
  if (members.size() == 1) return members.front();
  return trace::CompositePropagator(std::move(members));
}

// The whole text must be consumed and may not start with whitespace, which strtod would skip:
// "0.5" gives 0.5, while " 0.5", "0.5x" and "" fail. Forms strtod accepts, such as "inf" or hex
// floats, pass.
Result<double> ParseSamplerParam(std::string_view text) {
  std::string s(text);
  const char* begin = s.c_str();
  char* end = nullptr;
  errno = 0;
  // strtod runs only for non-empty text with no leading space, and the check below tests those two
  // cases first, so end is set whenever it is read.
  double v = s.empty() || std::isspace(static_cast<unsigned char>(s[0])) ? 0 : std::strtod(begin, &end);
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0])) || end != begin + s.size()) {
    return Failf("strconv.ParseFloat: parsing {}: invalid syntax", Quote(text));
  }
  // Only overflow to infinity is refused; an underflow that also sets ERANGE is accepted.
  if (errno == ERANGE && std::isinf(v)) return Failf("strconv.ParseFloat: parsing {}: value out of range", Quote(text));
  return v;
}

// ---- Remote sampler ------------------------------------------------------------------

Result<std::shared_ptr<trace::Sampler>> SamplerFromStrategy(std::string_view document) {
  VBQ_ASSIGN_OR_RETURN(json::Json doc, json::Parse(document));
  if (!doc.is_object()) return Failf("sampling strategy: not an object");
  // nullopt when the object or member is missing or the member is not a number.
  auto number = [&](const char* object, const char* member) -> std::optional<double> {
    const json::Json* o = json::Find(doc, object);
    if (o == nullptr || !o->is_object()) return std::nullopt;
    const json::Json* n = json::Find(*o, member);
    if (n == nullptr || !n->is_number()) return std::nullopt;
    return n->get<double>();
  };
  const json::Json* type = json::Find(doc, "strategyType");
  // A missing or non-string strategyType counts as empty.
  std::string t = type != nullptr && type->is_string() ? type->get<std::string>() : "";
  // Chosen explicitly, or with no type when maxTracesPerSecond is present, even as 0, since the
  // optional is tested for presence.
  if (t == "RATE_LIMITING" || (t.empty() && number("rateLimitingSampling", "maxTracesPerSecond"))) {
    auto rate = number("rateLimitingSampling", "maxTracesPerSecond");
    // Zero is allowed; only a negative or missing rate fails.
    if (!rate || *rate < 0) return Failf("sampling strategy: no valid maxTracesPerSecond");
    return std::shared_ptr<trace::Sampler>(std::make_shared<trace::RateLimitingSampler>(*rate));
  }
  // samplingRate wins over operationSampling.defaultSamplingProbability; either must lie in [0,
  // 1], so {} fails here.
  if (t == "PROBABILISTIC" || t.empty()) {
    auto rate = number("probabilisticSampling", "samplingRate");
    if (!rate) rate = number("operationSampling", "defaultSamplingProbability");
    if (!rate || *rate < 0 || *rate > 1) return Failf("sampling strategy: no valid samplingRate");
    return trace::TraceIDRatioSampler(*rate);
  }
  // Any other type, lowercase "probabilistic" included, fails.
  return Failf("sampling strategy: unknown strategyType {}", Quote(t));
}

StrategyFetcher HTTPStrategyFetcher(std::string url, std::string service) {
  std::string full = url + (url.find('?') == std::string::npos ? "?" : "&") + "service=" + service;
  std::shared_ptr<httpclient::RequestSender> transport;
  // One transport is built here and shared by every poll; if building it fails, every fetch fails
  // with "no HTTP transport".
  if (auto t = httpclient::NewTransport(httpclient::TransportConfig{})) {
    transport = std::make_shared<httpclient::RequestSender>(std::move(*t));
  }
  return [full, transport](const Context& parent) -> Result<std::string> {
    if (!transport) return Failf("sampling strategy: no HTTP transport");
    // The whole exchange, body included, within the limit.
    auto [ctx, cancel] = WithTimeout(parent, kStrategyFetchTimeout);
    // Allowing one byte past the limit lets the size check below tell an answer of exactly
    // kMaxStrategyBytes from a longer one.
    httpclient::Request req{.ctx = ctx, .url = full, .max_body_bytes = kMaxStrategyBytes + 1};
    auto resp = (*transport)(req);
    cancel();
    if (!resp) return Fail(resp.error());
    std::string body;
    if (resp->body) {
      VBQ_ASSIGN_OR_RETURN(body, httpclient::ReadAll(*resp->body));
    }
    // Checked after the body is read, so a failing status still consumes its body.
    if (resp->status != 200) return Failf("sampling strategy: status code {}", resp->status);
    if (body.size() > kMaxStrategyBytes)
      return Failf("sampling strategy: answer larger than {} bytes", kMaxStrategyBytes);
    return body;
  };
}

// Sampling starts at ratio initial; ctx_ is set before the thread starts because the thread's
// first PollOnce uses it.
RemoteSampler::RemoteSampler(double initial, StrategyFetcher fetch, std::chrono::milliseconds interval,
                             log::Logger logger)
    : current_(trace::TraceIDRatioSampler(initial)),
      fetch_(std::move(fetch)),
      interval_(interval),
      logger_(std::move(logger)) {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  // The first poll at once: the server's strategy applies from the start.
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!stop_) {
      // The lock is dropped during a poll so Stop can set stop_ without waiting for the fetch.
      lock.unlock();
      PollOnce();
      lock.lock();
      // The predicate sees a stop_ set during the poll and returns at once instead of waiting a
      // full interval.
      cv_.wait_for(lock, interval_, [&] { return stop_; });
    }
  });
}

RemoteSampler::~RemoteSampler() { Stop(); }

void RemoteSampler::Stop() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ before the notify, so the poller, which checks stop_ under the same lock,
    // cannot miss the wake-up.
    stop_ = true;
  }
  // A poll in flight (a slow or dripping server) ends now, not at its limit.
  cancel_();
  cv_.notify_all();
  // Joining from the poller thread itself would fail, so the join is skipped there.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// Exceptions from the fetch or the parse become errors, so the poller thread never dies; failures
// are logged at Debug and the current sampler is kept.
bool RemoteSampler::PollOnce() {
  Result<std::string> doc = Fail(Error::New("sampling strategy: no fetcher"));
  try {
    if (fetch_) doc = fetch_(ctx_);
  } catch (const std::exception& e) {
    doc = Failf("sampling strategy: {}", e.what());
  } catch (...) {
    doc = Failf("sampling strategy: unknown exception");
  }
  if (!doc) {
    logger_.Debug("Failed to fetch sampling strategy", {"error", doc.error().str()});
    return false;
  }
  Result<std::shared_ptr<trace::Sampler>> sampler = Fail(Error::New("sampling strategy: unreadable"));
  try {
    sampler = SamplerFromStrategy(*doc);
  } catch (const std::exception& e) {
    sampler = Failf("sampling strategy: {}", e.what());
  }
  if (!sampler) {
    logger_.Debug("Failed to read sampling strategy", {"error", sampler.error().str()});
    return false;
  }
  // ShouldSample goes through current_, so the swap applies to the next decision.
  current_.Set(std::move(*sampler));
  return true;
}

bool RemoteSampler::ShouldSample(const trace::SpanContext& parent, const trace::TraceID& trace_id,
                                 std::string_view name) {
  return current_.ShouldSample(parent, trace_id, name);
}

// The inner sampler's description is wrapped, e.g. "RemoteSampler{" + inner + "}".
std::string RemoteSampler::Description() const { return "RemoteSampler{" + current_.Description() + "}"; }

Result<std::shared_ptr<trace::Sampler>> NewRootSampler(std::string_view type, double param,
                                                       const StrategyFetcher& remote,
                                                       std::chrono::milliseconds poll_interval,
                                                       const log::Logger& logger) {
  // Only 1 or more and 0 or less are valid: 0.5 fails, and so does NaN, since both comparisons are
  // false.
  if (type.empty() || type == "const") {
    if (param >= 1) return trace::AlwaysOnSampler();
    if (param <= 0) return trace::AlwaysOffSampler();
    return Failf("invalid Param for const SamplerType - must be 0 or 1: {:f}", param);
  }
  if (type == "probabilistic") return trace::TraceIDRatioSampler(param);
  if (type == "rateLimiting")
    return std::shared_ptr<trace::Sampler>(std::make_shared<trace::RateLimitingSampler>(param));
  // param is the initial ratio, so with the default 1.0 every trace is sampled until a poll
  // succeeds; an empty fetcher makes every poll fail.
  if (type == "remote") {
    return std::shared_ptr<trace::Sampler>(std::make_shared<RemoteSampler>(param, remote, poll_interval, logger));
  }
  return Failf("invalid SamplerType type: {}", type);
}

Result<std::shared_ptr<trace::SpanExporter>> NewOTLPExporter(const std::string& address,
                                                             std::vector<trace::Attribute> resource,
                                                             std::string scope_name) {
  if (address.empty()) return Failf("empty collector address");
  // gRPC channels connect lazily, so an unreachable collector does not fail here, only later
  // exports.
  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  if (!channel) return Failf("cannot create a channel to {}", address);
  return std::shared_ptr<trace::SpanExporter>(
      std::make_shared<OTLPExporter>(std::move(channel), std::move(resource), std::move(scope_name)));
}

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewServerTracingInterceptorFactory() {
  return std::make_unique<ServerTracingFactory>();
}

void InstallHTTPClientTracing() {
  // With no recording tracer span_ctx stays the incoming context, so its trace context is still
  // injected into the headers.
  httpclient::SetSpanStarter([](const Context& ctx, std::string_view name,
                                httpclient::HTTPHeader& header) -> std::unique_ptr<httpclient::OutgoingSpan> {
    Context span_ctx = ctx;
    std::shared_ptr<trace::Span> span;
    if (auto tracer = RecordingTracer()) {
      std::vector<trace::Attribute> attrs;
      // The tenant becomes a span attribute only when the context carries a non-empty one.
      if (std::string tenant = model::TenantIDFromContext(ctx); !tenant.empty()) {
        attrs.push_back({"tenant_id", std::move(tenant)});
      }
      std::tie(span_ctx, span) = tracer->Start(ctx, name, std::move(attrs), trace::SpanKind::kClient);
    }
    trace::GetPropagator()->Inject(span_ctx, [&header](std::string_view key, std::string value) {
      httpclient::SetHeader(header, key, std::move(value));
    });
    // nullptr tells the HTTP client there is no span to update or end.
    if (!span) return nullptr;
    return std::make_unique<HTTPSpan>(std::move(span));
  });
}

// ---- Set-up ------------------------------------------------------------------------

Error SetupTracer(std::string_view plugin_id, std::vector<trace::Attribute> custom_attributes, TracingOptions opts) {
  const log::Logger& logger = opts.logger;
  // An unset variable reads as "".
  auto env = [&](std::string_view name) { return opts.env(name).value_or(""); };
  // Incoming W3C trace context reaches outgoing requests even when nothing
  // is recorded.
  InstallHTTPClientTracing();

  // The other settings are read only when the address variable is set, even if empty.
  std::optional<std::string> address = opts.env(kOTLPAddressEnv);
  std::string propagation;
  std::string sampler_type;
  double sampler_param = 1.0;
  std::string remote_url;
  std::string remote_service;
  if (address) {
    propagation = env(kOTLPPropagationEnv);
    sampler_type = env(kOTLPSamplerTypeEnv);
    std::string param_text = env(kOTLPSamplerParamEnv);
    // An unset parameter reads as "" and fails to parse, so it also lands in the warning branch
    // and keeps 1.0.
    if (auto p = ParseSamplerParam(param_text)) {
      sampler_param = *p;
    } else {
      logger.Warn("Could not parse sampler param to float, defaulting to 1.0",
                  {"samplerParam", param_text, "error", p.error().str()});
    }
    remote_url = env(kOTLPSamplerRemoteURLEnv);
    if (sampler_type == "remote") {
      auto info = opts.build_info();
      if (info && !info->plugin_id.empty()) {
        remote_service = info->plugin_id;
      } else {
        logger.Warn("Could not get build info for remote sampler service name",
                    {"error", info ? std::string("plugin id missing") : info.error().str()});
        remote_service = std::string(kDefaultRemoteServiceName);
      }
    }
  }

  // Tracing off: only W3C trace context is propagated and no tracer is installed.
  if (!address || address->empty()) {
    trace::SetPropagator(trace::W3CTraceContextPropagator());
    trace::SetTracer(nullptr);
    return {};
  }

  std::string version;
  if (auto info = opts.build_info()) {
    version = info->version;
  } else {
    logger.Debug("Failed to get build info", {"error", info.error().str()});
    // Fallback version from the environment; "" when unset.
    version = env(kPluginVersionEnv);
  }
  // Order: service name and version, the caller's attributes, then runtime and SDK attributes.
  std::vector<trace::Attribute> resource{{"service.name", std::string(plugin_id)}, {"service.version", version}};
  for (auto& a : custom_attributes) resource.push_back(std::move(a));
  resource.push_back({"process.runtime.name", std::string("c++")});
  resource.push_back({"process.runtime.version", std::string(__VERSION__)});
  resource.push_back({"process.runtime.description", std::string("C++23 (libstdc++)")});
  resource.push_back({"telemetry.sdk.name", std::string("vbq-trace")});
  resource.push_back({"telemetry.sdk.language", std::string("cpp")});
  resource.push_back({"telemetry.sdk.version", version});

  auto exporter = NewOTLPExporter(*address, std::move(resource), std::string(plugin_id));
  // Gives text such as "new trace provider: new otel exporter: empty collector address".
  if (!exporter) return Errorf("new trace provider: {}", Errorf("new otel exporter: {}", exporter.error()));

  StrategyFetcher fetch = opts.remote_fetcher;
  // A supplied fetcher wins; the HTTP fetcher is built only for the "remote" type.
  if (!fetch && sampler_type == "remote") fetch = HTTPStrategyFetcher(remote_url, remote_service);
  auto root = NewRootSampler(sampler_type, sampler_param, fetch, opts.remote_poll_interval, logger);
  if (!root) return Errorf("new trace provider: {}", Errorf("new otel SamplerType: {}", root.error()));

  auto propagator = NewPropagator(propagation);
  if (!propagator) {
    // NewRootSampler already started the poller thread, so it is stopped before the error returns.
    if (auto remote = std::dynamic_pointer_cast<RemoteSampler>(*root)) remote->Stop();
    return Errorf("new propagator format: {}", propagator.error());
  }

  auto processor = trace::BatchSpanProcessor::New(*exporter, opts.batch);
  // ParentBasedSampler consults root only for spans without a parent.
  auto provider = std::make_shared<trace::TracerProvider>(
      trace::ParentBasedSampler(*root), processor,
      trace::ProviderOptions{.profile_id_attribute = std::string(kProfileIDAttribute)});
  {
    // Stored before the tracer is published, so ShutdownTracer can find everything that was
    // installed.
    Installed& s = State();
    std::lock_guard lock(s.mu);
    s.provider = provider;
    s.processor = processor;
    s.remote = std::dynamic_pointer_cast<RemoteSampler>(*root);
  }
  trace::SetPropagator(*propagator);
  trace::SetTracer(provider->GetTracer(std::string(plugin_id)));
  logger.Info("Tracing enabled");
  logger.Debug("Tracing configuration",
               {"propagation", propagation, "samplerType", sampler_type, "samplerParam", sampler_param,
                "samplerRemoteURL", remote_url, "samplerRemoteServiceName", remote_service});
  return {};
}

void ShutdownTracer(const log::Logger& logger, Clock::duration limit) {
  std::shared_ptr<trace::TracerProvider> provider;
  std::shared_ptr<RemoteSampler> remote;
  std::shared_ptr<trace::BatchSpanProcessor> processor;
  {
    Installed& s = State();
    std::lock_guard lock(s.mu);
    // Moved out under the lock; the slow shutdown below then runs without holding it.
    provider = std::move(s.provider);
    remote = std::move(s.remote);
    processor = std::move(s.processor);
  }
  if (!provider) return;
  logger.Debug("Closing tracing");
  // Order matters: polling stops, the global tracer is cleared so no new spans start, and only
  // then does the provider flush what is pending within limit.
  if (remote) remote->Stop();
  trace::SetTracer(nullptr);
  if (Error err = provider->Shutdown(limit); !err.ok()) {
    logger.Error("error while shutting down tracer", {"error", err.str()});
  }
  // What a lost or slow collector cost, for whoever reads the log.
  if (processor) {
    // Exported and dropped totals for the whole run.
    logger.Debug("Span export totals", {"exported", processor->Exported(), "dropped", processor->Dropped()});
  }
}

// A shared copy, so the processor outlives a concurrent shutdown; nullptr when tracing is off or
// already shut down.
std::shared_ptr<trace::BatchSpanProcessor> InstalledSpanProcessor() {
  Installed& s = State();
  std::lock_guard lock(s.mu);
  return s.processor;
}

}  // namespace vbq::plugin
