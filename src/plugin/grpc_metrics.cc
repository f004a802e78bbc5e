/*
 * Collects server metrics for gRPC calls through a server interceptor. The factory's constructor
 * registers five labeled metric families once. The factory then builds one MetricsInterceptor per
 * served call. Each interceptor splits the method path into service and method labels and counts
 * the call's start when it is built. It then counts every message received and sent. When the
 * status is sent, it records the result code and the elapsed time. GrpcCodeName supplies the text
 * of the code label.
 */
#include "plugin/grpc_metrics.h"

#include <chrono>
#include <string_view>

namespace vbq::plugin {
namespace {

using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::ServerRpcInfo;

// Holds references into the registry's families, so copies share them, and the registry must
// outlive the factory and every interceptor.
struct ServerMetrics {
  metrics::CounterVec& started;
  metrics::CounterVec& handled;
  metrics::CounterVec& received;
  metrics::CounterVec& sent;
  metrics::HistogramVec& handling_seconds;
};

ServerMetrics Register(metrics::Registry& r) {
  const std::vector<std::string> labels = {"grpc_type", "grpc_service", "grpc_method"};
  // handled carries an extra grpc_code label, so its label values take four entries where the
  // others take three.
  const std::vector<std::string> handled_labels = {"grpc_type", "grpc_service", "grpc_method", "grpc_code"};
  return ServerMetrics{
      .started = r.Counter({.name = "grpc_server_started_total", .help = "Total number of RPCs started on the server."},
                           labels),
      .handled = r.Counter({.name = "grpc_server_handled_total",
                            .help = "Total number of RPCs completed on the server, regardless of success or failure."},
                           handled_labels),
      .received = r.Counter({.name = "grpc_server_msg_received_total",
                             .help = "Total number of RPC stream messages received on the server."},
                            labels),
      .sent = r.Counter(
          {.name = "grpc_server_msg_sent_total", .help = "Total number of gRPC stream messages sent by the server."},
          labels),
      .handling_seconds = r.Histogram(
          {.name = "grpc_server_handling_seconds",
           .help = "Histogram of response latency (seconds) of gRPC that had been handled by the application."},
          labels),
  };
}

std::string_view TypeLabel(ServerRpcInfo::Type type) {
  switch (type) {
    case ServerRpcInfo::Type::UNARY:
      return "unary";
    case ServerRpcInfo::Type::CLIENT_STREAMING:
      return "client_stream";
    case ServerRpcInfo::Type::SERVER_STREAMING:
      return "server_stream";
    case ServerRpcInfo::Type::BIDI_STREAMING:
      // Breaks out to the shared return, which also covers any value outside the named cases.
      break;
  }
  return "bidi_stream";
}

class MetricsInterceptor final : public grpc::experimental::Interceptor {
 public:
  // start_ is taken at construction, so the handling time runs from the interceptor's creation to
  // the status send.
  MetricsInterceptor(const ServerMetrics& m, ServerRpcInfo* info)
      : m_(m), start_(std::chrono::steady_clock::now()), type_(TypeLabel(info->type())) {
    // "/package.Service/Method"
    std::string_view full = info->method();
    // For example, "/pkg.Svc/Get" gives service "pkg.Svc" and method "Get". A name without a
    // second slash gets "unknown" for both.
    if (full.starts_with('/')) full.remove_prefix(1);
    if (size_t slash = full.find('/'); slash != std::string_view::npos) {
      service_ = full.substr(0, slash);
      method_ = full.substr(slash + 1);
    } else {
      service_ = "unknown";
      method_ = "unknown";
    }
    // The start is counted once per call, here rather than at a hook point.
    m_.started.With({type_, service_, method_}).Inc();
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE) &&
        methods->GetRecvMessage() != nullptr) {  // nullptr: the read failed (end of stream)
      m_.received.With({type_, service_, method_}).Inc();
    }
    // PRE_SEND_MESSAGE fires before each outgoing message, so a message counts as sent even if its
    // write later fails.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_MESSAGE)) {
      m_.sent.With({type_, service_, method_}).Inc();
    }
    // The status is sent once per call, so handled and the histogram each get one observation per
    // call.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      std::string code = GrpcCodeName(methods->GetSendStatus().error_code());
      m_.handled.With({type_, service_, method_, code}).Inc();
      std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
      m_.handling_seconds.With({type_, service_, method_}).Observe(elapsed.count());
    }
    // Proceed must be called at every hook point, or the call does not continue.
    methods->Proceed();
  }

 private:
  ServerMetrics m_;
  std::chrono::steady_clock::time_point start_;
  // Points to a string literal returned by TypeLabel, so the view stays valid for the
  // interceptor's lifetime.
  std::string_view type_;
  std::string service_;
  std::string method_;
};

class MetricsInterceptorFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit MetricsInterceptorFactory(metrics::Registry& registry) : m_(Register(registry)) {}

  grpc::experimental::Interceptor* CreateServerInterceptor(ServerRpcInfo* info) override {
    // Calls to methods the server does not serve arrive under the
    // placeholder name "unknown"; they never reach a handler and, like in the
    // usual middleware, are left uncounted. Served methods are "/svc/method".
    if (info->method() == nullptr || info->method()[0] != '/') return nullptr;
    // gRPC owns the returned interceptor. Returning nullptr above means the call gets no metrics
    // interceptor.
    return new MetricsInterceptor(m_, info);
  }

 private:
  // Every interceptor copies this, and through it shares the same registered families.
  ServerMetrics m_;
};

}  // namespace

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewServerMetricsInterceptorFactory(
    metrics::Registry& registry) {
  return std::make_unique<MetricsInterceptorFactory>(registry);
}

// Gives the CamelCase text used for the grpc_code label; CANCELLED, for example, becomes
// "Canceled".
std::string GrpcCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    case grpc::StatusCode::DO_NOT_USE:
      break;
  }
  // DO_NOT_USE and any unnamed value fall through to here; for example, 42 becomes "Code(42)".
  return fmt::format("Code({})", static_cast<int>(code));
}

}  // namespace vbq::plugin
