// Cost of tracing per QueryData call through the default handler chain:
// the host's trace context extracted from the call metadata, a server span,
// the "sdk." span of the middleware and one outgoing request with its client
// span and injected header. Every span is sampled and exported over OTLP to
// a receiver in this process. Ratios against the same path with tracing off
// (where only the W3C context travels), and again with the receiver gone
// (every export fails): the queue must stay bounded and requests unblocked.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include "base/trace_propagation.h"
#include "bench_util.h"
#include "frame/field.h"
#include "frame/frame.h"
#include "httpclient/middleware.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "plugin/middleware/middlewares.h"
#include "plugin/tracing.h"

namespace {

using namespace vbq;
using namespace vbq::plugin;
namespace otlp = opentelemetry::proto::collector::trace::v1;

// Calls per timed run. Each round times all three modes, so a whole benchmark makes runs * kCalls
// * 3 QueryData calls; main checks this total against the handler's propagation count.
constexpr int kCalls = 4000;
// Length of the busy-wait in each call, so tracing overhead is measured against a fixed amount of
// handler work.
constexpr auto kWork = std::chrono::microseconds(50);

// Log sink that keeps only a running byte count of each line, so debug-level logging costs no I/O
// during the timed runs.
class NullSink final : public log::Sink {
 public:
  void Write(std::string_view line) override { bytes_ += line.size(); }
  std::atomic<size_t> bytes_{0};
};

// OTLP trace service that adds up the spans of every scope in every resource of each export and
// always answers OK.
class Receiver final : public otlp::TraceService::Service {
 public:
  grpc::Status Export(grpc::ServerContext*, const otlp::ExportTraceServiceRequest* req,
                      otlp::ExportTraceServiceResponse*) override {
    for (const auto& rs : req->resource_spans()) {
      for (const auto& ss : rs.scope_spans()) spans += ss.spans_size();
    }
    return grpc::Status::OK;
  }
  // Read by main after the server shuts down, while gRPC server threads add to it during exports.
  std::atomic<int64_t> spans{0};
};

// Works for 50 µs and makes one outgoing request (answered in-process) with
// the request's context, as a query does against Google.
class WorkingHandler final : public model::Handler {
 public:
  // The chain's terminal function sends nothing over the network. It answers 200 and counts each
  // request that left the tracing middleware with a traceparent header.
  WorkingHandler() {
    auto chain = httpclient::BuildChain({}, {httpclient::TracingMiddleware()}, [this](httpclient::Request& req) {
      // Main expects this to equal the total number of calls, including those made with tracing
      // off.
      if (!httpclient::GetHeader(req.header, "traceparent").empty()) ++propagated;
      return Result<httpclient::Response>(httpclient::Response{.status = 200});
    });
    send_ = std::move(*chain);
  }
  Result<model::QueryDataResponse> QueryData(const Context& ctx, const model::QueryDataRequest& req) override {
    // Spins instead of sleeping, so the work also shows up in the thread CPU time that Timed
    // measures.
    auto until = std::chrono::steady_clock::now() + kWork;
    while (std::chrono::steady_clock::now() < until) {
    }
    httpclient::Request out{.ctx = ctx, .url = "http://127.0.0.1/bigquery/v2/projects/p/queries"};
    // A failed outgoing request fails the whole query, and Timed counts it as a failure.
    if (auto r = send_(out); !r) return Fail(r.error());
    model::QueryDataResponse resp;
    model::DataResponse dr;
    dr.frames.push_back(frame::NewFrame("A", frame::NewField<int64_t>("x", std::nullopt, {1, 2, 3})));
    // Keyed by the first query's ref_id, so the request must hold at least one query; Timed checks
    // that exactly one response came back.
    resp.responses.emplace(req.queries.front().ref_id, std::move(dr));
    return resp;
  }
  int64_t propagated = 0;

 private:
  httpclient::RequestSender send_;
};

// Reads the given clock as seconds, adding nanoseconds scaled by 1e-9; for example, tv_sec 2 and
// tv_nsec 500000000 give 2.5.
double CPUSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Timing {
  double wall = 0;
  double thread_cpu = 0;  // of the calling thread: the request path alone
};

// What the gRPC server instrumentation does around a call.
Timing Timed(model::Handler& chain, const model::QueryDataRequest& req, int* failures) {
  // Every call continues the same parent context, the way a host call would carry it.
  const std::string parent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  const double c0 = CPUSeconds(CLOCK_THREAD_CPUTIME_ID);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) {
    // The getter yields the parent only for the "traceparent" key and an empty string for any
    // other key.
    Context ctx = trace::GetPropagator()->Extract(
        Context::Background(), [&](std::string_view key) { return key == "traceparent" ? parent : std::string(); });
    std::shared_ptr<trace::Span> server;
    // When the installed tracer is not an SdkTracer, no server span is started and the call runs
    // with the extracted context alone.
    if (auto tracer = std::dynamic_pointer_cast<trace::SdkTracer>(trace::GetTracer())) {
      std::tie(ctx, server) = tracer->Start(ctx, "pluginv2.Data/QueryData", {}, trace::SpanKind::kServer);
    }
    auto r = chain.QueryData(ctx, req);
    // The span is ended after the chain returns, so it covers the whole handler chain.
    if (server) server->End();
    if (!r || r->responses.size() != 1) ++*failures;
  }
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
          CPUSeconds(CLOCK_THREAD_CPUTIME_ID) - c0};
}

// The address is offered only when it is non-empty, so an empty string leaves the OTLP address
// unset. The sampler parameter is always "1", and every other name gives nullopt.
EnvLookup Env(std::string address) {
  return [address](std::string_view name) -> std::optional<std::string> {
    if (name == kOTLPAddressEnv && !address.empty()) return address;
    if (name == kOTLPSamplerParamEnv) return std::string("1");
    return std::nullopt;
  };
}

// Installs the global tracer for the next run. On failure it prints the error and returns false,
// and main then exits with 1.
bool Setup(const std::string& address, const log::Logger& logger) {
  TracingOptions opts;
  opts.env = Env(address);
  opts.logger = logger;
  Error err = SetupTracer("vantora-bigquery-datasource", {}, opts);
  if (!err.ok()) std::fprintf(stderr, "tracing_bench: %s\n", err.str().c_str());
  return err.ok();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 9;
  // Held as a shared pointer so main can read its propagation count after the chain has run.
  auto handler = std::make_shared<WorkingHandler>();
  auto sink = std::make_shared<NullSink>();
  const log::Logger logger(sink, log::Level::kDebug);
  metrics::Registry registry;
  // Wraps the handler in the default middleware chain, which gets its own logger and metrics
  // registry.
  auto chain = HandlerFromMiddlewares(handler, DefaultHandlerMiddlewares({.logger = logger, .registry = &registry}));
  if (!chain) {
    std::fprintf(stderr, "tracing_bench: %s\n", chain.error().str().c_str());
    return 1;
  }
  model::QueryDataRequest req;
  req.plugin_context.org_id = 1;
  req.plugin_context.plugin_id = "vantora-bigquery-datasource";
  req.plugin_context.data_source_instance_settings =
      model::DataSourceInstanceSettings{.id = 1, .uid = "P1B2C3", .name = "BigQuery"};
  req.queries.push_back(model::DataQuery{.ref_id = "A", .json = R"({"rawSql":"SELECT 1"})"});

  Receiver receiver;
  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free port, and BuildAndStart writes the chosen one into port.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&receiver);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "tracing_bench: no receiver\n");
    return 1;
  }
  const std::string up = "127.0.0.1:" + std::to_string(port);
  // A port that was bound and no longer is: connections are refused.
  std::string down;
  {
    // Binds loopback port 0, reads back the port it was given and closes the socket, leaving an
    // address where nothing listens.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::fprintf(stderr, "tracing_bench: no free port\n");
      return 1;
    }
    close(fd);
    down = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }

  // Shared by all three modes and all rounds; any failure makes main exit with 1.
  int failures = 0;
  // Per mode: wall time and calling-thread CPU of the calls, and process CPU
  // from set-up to shut-down (export and the in-process receiver included).
  struct Mode {
    std::vector<double> wall, thread_cpu, process_cpu;
    uint64_t dropped = 0, exported = 0;
  };
  Mode off, on, failing;
  long rss_before_failing = 0, rss_after_failing = 0;
  // Process CPU is taken from before Setup until after ShutdownTracer, so export work and the
  // receiver's threads are counted. The lambda returns false only when setup fails.
  auto run = [&](Mode& m, const std::string& address, Clock::duration shutdown_limit) {
    const double p0 = CPUSeconds(CLOCK_PROCESS_CPUTIME_ID);
    if (!Setup(address, logger)) return false;
    // May be null, as the check below allows, and is kept so its drop and export counts can be
    // read after shutdown.
    auto p = InstalledSpanProcessor();
    Timing t = Timed(**chain, req, &failures);
    // Peak resident memory over the failing runs, sampled while the tracer is still up and its
    // queue may still hold spans.
    if (&m == &failing) rss_after_failing = std::max(rss_after_failing, bench::ProcStatusBytes("self", "VmRSS:"));
    // The failing mode gets only 100 ms to shut down, so spans that cannot be exported do not
    // stall the loop.
    ShutdownTracer(logger, shutdown_limit);
    m.process_cpu.push_back(CPUSeconds(CLOCK_PROCESS_CPUTIME_ID) - p0);
    m.wall.push_back(t.wall);
    m.thread_cpu.push_back(t.thread_cpu);
    if (p) {
      m.dropped += p->Dropped();
      m.exported += p->Exported();
    }
    return true;
  };
  // Each round runs off, on and failing in that order, so outside load falls on all three modes
  // alike.
  for (int r = 0; r < runs; ++r) {
    if (!run(off, "", std::chrono::seconds(5)) || !run(on, up, std::chrono::seconds(5))) return 1;
    // The memory baseline is taken once, just before the first failing run.
    if (r == 0) rss_before_failing = bench::ProcStatusBytes("self", "VmRSS:");
    if (!run(failing, down, std::chrono::milliseconds(100))) return 1;
  }
  server->Shutdown();
  // For example, 9 runs give 9 * 4000 * 3 = 108000 calls.
  const int64_t calls = static_cast<int64_t>(runs) * kCalls * 3;
  if (failures > 0 || handler->propagated != calls || receiver.spans.load() == 0) {
    std::fprintf(stderr, "tracing_bench: %d calls failed, %lld of %lld requests propagated\n", failures,
                 static_cast<long long>(handler->propagated), static_cast<long long>(calls));
    return 1;
  }
  // Ratio of medians, which damps outlier runs in either mode.
  auto ratio = [](const std::vector<double>& a, const std::vector<double>& b) {
    return bench::Median(a) / bench::Median(b);
  };
  std::printf(
      "tracing (synthetic 50 us handler, receiver in-process): QueryData latency, every span sampled and exported / "
      "tracing off = %.3f (target <= 1.10)\n",
      ratio(on.wall, off.wall));
  std::printf(
      "tracing (synthetic 50 us handler): QueryData latency, OTLP receiver down / tracing off = %.3f (target <= "
      "1.10)\n",
      ratio(failing.wall, off.wall));
  std::printf(
      "tracing (synthetic 50 us handler): request-thread CPU per QueryData, sampled and exported / off = %.3f; "
      "receiver down / off = %.3f\n",
      ratio(on.thread_cpu, off.thread_cpu), ratio(failing.thread_cpu, off.thread_cpu));
  std::printf(
      "tracing (synthetic 50 us handler): process CPU incl. export and receiver, sampled / off = %.3f; receiver down / "
      "off = %.3f\n",
      ratio(on.process_cpu, off.process_cpu), ratio(failing.process_cpu, off.process_cpu));
  // Three spans per call in one mode (server, middleware and client), so this is the number of
  // spans each mode produces over all runs.
  const double spans = static_cast<double>(runs) * kCalls * 3;
  std::printf(
      "tracing (synthetic 50 us handler): spans dropped with the receiver up = %.4f of %.0f; with it down = %.4f of "
      "%.0f\n",
      static_cast<double>(on.dropped) / spans, spans, static_cast<double>(failing.dropped) / spans, spans);
  // Per-call figures are the median run time divided by kCalls; for example, 0.24 s / 4000 * 1e6 =
  // 60 µs. RSS growth is shown in MiB (bytes / 2^20).
  std::fprintf(stderr,
               "tracing_bench: off %.2f us/call, on %.2f us/call, receiver down %.2f us/call; exported %llu, "
               "received %lld; RSS growth while failing %.1f MiB\n",
               bench::Median(off.wall) / kCalls * 1e6, bench::Median(on.wall) / kCalls * 1e6,
               bench::Median(failing.wall) / kCalls * 1e6, static_cast<unsigned long long>(on.exported),
               static_cast<long long>(receiver.spans.load()),
               static_cast<double>(rss_after_failing - rss_before_failing) / (1 << 20));
  return 0;
}
