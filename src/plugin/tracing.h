// Tracing set-up from the environment the host passes: the OTLP span
// exporter over gRPC, the root sampler, the propagators, the gRPC server
// instrumentation and the spans of outgoing HTTP requests.
//
//   if (Error err = SetupTracer(plugin_id, {}); !err.ok()) return Errorf("setup tracer: {}", err);
//   ... serve ...
//   ShutdownTracer(log::Default());
#pragma once

#include <grpcpp/support/server_interceptor.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/logger.h"
#include "base/result.h"
#include "base/trace_propagation.h"
#include "base/trace_sdk.h"
#include "plugin/buildinfo.h"

namespace vbq::plugin {

inline constexpr std::string_view kOTLPAddressEnv = "VX_INSTANCE_OTLP_ADDRESS";
inline constexpr std::string_view kOTLPPropagationEnv = "VX_INSTANCE_OTLP_PROPAGATION";
inline constexpr std::string_view kOTLPSamplerTypeEnv = "VX_INSTANCE_OTLP_SAMPLER_TYPE";
inline constexpr std::string_view kOTLPSamplerParamEnv = "VX_INSTANCE_OTLP_SAMPLER_PARAM";
inline constexpr std::string_view kOTLPSamplerRemoteURLEnv = "VX_INSTANCE_OTLP_SAMPLER_REMOTE_URL";
inline constexpr std::string_view kPluginVersionEnv = "VX_PLUGIN_VERSION";

// The attribute that carries a sampled local root span's own id, so that
// profiles labelled with that id can be found from the trace.
inline constexpr std::string_view kProfileIDAttribute = "profile.span_id";

// An environment variable's value; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup ProcessEnv();

// Fetches the sampling strategy document of the remote sampler; ctx ends
// when the sampler stops.
using StrategyFetcher = std::function<Result<std::string>(const Context& ctx)>;

// The strategy fetch, answer included, ends within this time, and a longer
// answer than this is refused: a slow or hostile sampling server can hold
// neither memory nor the shut-down.
inline constexpr auto kStrategyFetchTimeout = std::chrono::seconds(5);
inline constexpr size_t kMaxStrategyBytes = 1 << 20;

struct TracingOptions {
  EnvLookup env = ProcessEnv();
  log::Logger logger = log::Default();
  std::function<Result<BuildInfo>()> build_info = [] { return GetBuildInfo(); };
  trace::BatchOptions batch;
  // How often the remote sampler asks for its strategy.
  std::chrono::milliseconds remote_poll_interval{std::chrono::minutes(1)};
  // Replaces the HTTP fetch of the remote strategy (tests).
  StrategyFetcher remote_fetcher;
};

// Reads the tracing variables and installs the process-wide tracer and
// propagator. Fails with "new trace provider: ..." or "new propagator
// format: ..." on a bad configuration.
Error SetupTracer(std::string_view plugin_id, std::vector<trace::Attribute> custom_attributes,
                  TracingOptions opts = {});

// Shuts the provider that SetupTracer installed down within limit,
// exporting what is pending; without one it does nothing.
void ShutdownTracer(const log::Logger& logger, Clock::duration limit = std::chrono::seconds(5));

// The batching processor of the installed provider (nullptr when tracing
// is off): its drop count shows what a full queue cost.
std::shared_ptr<trace::BatchSpanProcessor> InstalledSpanProcessor();

// ---- Pieces of the set-up ---------------------------------------------------------

// "w3c" and "jaeger", comma-separated; empty entries are skipped.
Result<std::shared_ptr<const trace::Propagator>> NewPropagator(std::string_view list);

// Parses the sampler parameter as a decimal floating-point number.
Result<double> ParseSamplerParam(std::string_view text);

// A sampler that starts with ratio sampling at initial and then follows
// the strategy the server announces, polled at once and then every
// interval; a failed poll keeps the last one. Stop ends a poll in flight.
class RemoteSampler final : public trace::Sampler {
 public:
  RemoteSampler(double initial, StrategyFetcher fetch, std::chrono::milliseconds interval, log::Logger logger);
  ~RemoteSampler() override;
  RemoteSampler(const RemoteSampler&) = delete;
  RemoteSampler& operator=(const RemoteSampler&) = delete;
  bool ShouldSample(const trace::SpanContext& parent, const trace::TraceID& trace_id, std::string_view name) override;
  std::string Description() const override;
  // Polls once now; false (and the old strategy kept) on failure.
  bool PollOnce();
  void Stop();

 private:
  trace::SwitchableSampler current_;
  const StrategyFetcher fetch_;
  const std::chrono::milliseconds interval_;
  const log::Logger logger_;
  Context ctx_;  // given to every fetch; cancel_ ends it
  CancelFunc cancel_;
  std::mutex mu_;               // guards stop_
  std::condition_variable cv_;  // wakes the poller to stop
  bool stop_ = false;
  std::thread thread_;
};

// A sampler for a strategy document: {"strategyType":"PROBABILISTIC",
// "probabilisticSampling":{"samplingRate":r}} or {"strategyType":
// "RATE_LIMITING","rateLimitingSampling":{"maxTracesPerSecond":n}}.
Result<std::shared_ptr<trace::Sampler>> SamplerFromStrategy(std::string_view document);

// GET url?service=<service> over plain HTTP without the outgoing
// middleware (the poll itself is not traced).
StrategyFetcher HTTPStrategyFetcher(std::string url, std::string service);

// The root sampler for a type ("const" or empty, "probabilistic",
// "rateLimiting", "remote").
Result<std::shared_ptr<trace::Sampler>> NewRootSampler(std::string_view type, double param,
                                                       const StrategyFetcher& remote,
                                                       std::chrono::milliseconds poll_interval,
                                                       const log::Logger& logger);

// Exports spans to an OTLP collector at address (host:port) over gRPC
// without transport security.
Result<std::shared_ptr<trace::SpanExporter>> NewOTLPExporter(const std::string& address,
                                                             std::vector<trace::Attribute> resource,
                                                             std::string scope_name);

// Server spans for every served gRPC call, children of the trace context
// the caller sent in its metadata (extracted with the installed
// propagator); the handler's request context continues from them.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewServerTracingInterceptorFactory();

// Installs the outgoing HTTP span starter: a client span per request when
// a recording tracer is installed, and the trace context injected into
// the request headers with the installed propagator in every case.
void InstallHTTPClientTracing();

}  // namespace vbq::plugin
