/*
 * Installs the server metrics interceptor on a health service served over a Unix socket, makes
 * calls, then gathers the registry and compares single samples found by metric name and exact
 * label list. The tests cover unary outcomes, server-stream message counts, a method the server
 * does not know, the default registry's HELP and TYPE text, and how status codes are spelled. Each
 * fixture gets its own socket path, and each test but the default-registry one uses a fresh
 * registry, so counts start at zero.
 */
#include "plugin/grpc_metrics.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "grpc/health/v1/health.grpc.pb.h"

namespace vbq::plugin {
namespace {

using grpc::health::v1::Health;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using metrics::MetricFamily;
using metrics::Registry;

// Check knows only the empty service name; Watch streams two answers; List
// stays unimplemented.
class TestHealth final : public Health::Service {
  // A non-empty service name yields NOT_FOUND, which gives the tests a failed unary call.
  grpc::Status Check(grpc::ServerContext*, const HealthCheckRequest* req, HealthCheckResponse* resp) override {
    if (!req->service().empty()) return {grpc::StatusCode::NOT_FOUND, "unknown service"};
    resp->set_status(HealthCheckResponse::SERVING);
    return grpc::Status::OK;
  }
  grpc::Status Watch(grpc::ServerContext*, const HealthCheckRequest*,
                     grpc::ServerWriter<HealthCheckResponse>* writer) override {
    HealthCheckResponse resp;
    resp.set_status(HealthCheckResponse::SERVING);
    writer->Write(resp);
    writer->Write(resp);
    return grpc::Status::OK;
  }
};

class ServerFixture {
 public:
  explicit ServerFixture(std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> factory) {
    // The counter gives every fixture in the process a distinct socket path.
    static std::atomic<int> n{0};
    address_ = "unix:/tmp/vbq-grpc-metrics-" + std::to_string(getpid()) + "-" + std::to_string(n++) + ".sock";
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address_, grpc::InsecureServerCredentials());
    builder.RegisterService(&service_);
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
    creators.push_back(std::move(factory));
    // Interceptor creators must be set before BuildAndStart; the factory then sees every call to a
    // registered method.
    builder.experimental().SetInterceptorCreators(std::move(creators));
    server_ = builder.BuildAndStart();
    channel_ = grpc::CreateChannel(address_, grpc::InsecureChannelCredentials());
    stub_ = Health::NewStub(channel_);
  }
  ~ServerFixture() {
    // BuildAndStart returns null if the server fails to start; started() reports that, and only a
    // started server is shut down.
    if (server_) server_->Shutdown();
    // substr(5) drops the "unix:" prefix to get the filesystem path.
    unlink(address_.substr(5).c_str());
  }
  bool started() const { return server_ != nullptr; }
  Health::Stub& stub() { return *stub_; }
  std::shared_ptr<grpc::Channel> channel() { return channel_; }

 private:
  std::string address_;
  TestHealth service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<Health::Stub> stub_;
};

grpc::StatusCode Check(Health::Stub& stub, const std::string& service) {
  grpc::ClientContext ctx;
  HealthCheckRequest req;
  req.set_service(service);
  HealthCheckResponse resp;
  return stub.Check(&ctx, req, &resp).error_code();
}

// The value of one sample (a histogram's count), or nullopt when absent.
// labels: name/value pairs sorted by name.
std::optional<double> Value(const Registry& r, std::string_view name, std::vector<metrics::LabelPair> labels) {
  // A failed Gather is reported the same way as an absent sample.
  auto families = r.Gather();
  if (!families) return std::nullopt;
  for (const MetricFamily& f : *families) {
    if (f.name != name) continue;
    for (const metrics::Sample& s : f.samples) {
      // Labels are compared as whole vectors, so order matters. Labels() emits grpc_code,
      // grpc_method, grpc_service and grpc_type, which is sorted by name.
      if (s.labels != labels) continue;
      // For a histogram the number of observations is returned; otherwise the sample value.
      return f.type == metrics::MetricType::kHistogram ? static_cast<double>(s.count) : s.value;
    }
  }
  return std::nullopt;
}

std::vector<metrics::LabelPair> Labels(std::string method, std::string type, std::string code = "") {
  std::vector<metrics::LabelPair> out;
  // Only the handled counter carries a code label, so the code is omitted when empty.
  if (!code.empty()) out.push_back({"grpc_code", code});
  out.push_back({"grpc_method", std::move(method)});
  out.push_back({"grpc_service", "grpc.health.v1.Health"});
  out.push_back({"grpc_type", std::move(type)});
  return out;
}

TEST(GrpcServerMetrics, CountsUnaryCallsByOutcome) {
  Registry r;
  ServerFixture server(NewServerMetricsInterceptorFactory(r));
  ASSERT_TRUE(server.started());

  EXPECT_EQ(Check(server.stub(), ""), grpc::StatusCode::OK);
  EXPECT_EQ(Check(server.stub(), ""), grpc::StatusCode::OK);
  EXPECT_EQ(Check(server.stub(), "missing"), grpc::StatusCode::NOT_FOUND);
  {
    grpc::ClientContext ctx;
    grpc::health::v1::HealthListResponse resp;
    EXPECT_EQ(server.stub().List(&ctx, {}, &resp).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }

  // Three Check calls were started: two OK and one NotFound.
  EXPECT_EQ(Value(r, "grpc_server_started_total", Labels("Check", "unary")), 3);
  EXPECT_EQ(Value(r, "grpc_server_handled_total", Labels("Check", "unary", "OK")), 2);
  EXPECT_EQ(Value(r, "grpc_server_handled_total", Labels("Check", "unary", "NotFound")), 1);
  EXPECT_EQ(Value(r, "grpc_server_msg_received_total", Labels("Check", "unary")), 3);
  // The failed Check sent no message, so two messages were sent for three calls.
  EXPECT_EQ(Value(r, "grpc_server_msg_sent_total", Labels("Check", "unary")), 2);  // no answer on failure
  // Every handled call is observed in the latency histogram, including the failed one.
  EXPECT_EQ(Value(r, "grpc_server_handling_seconds", Labels("Check", "unary")), 3);

  // List is a registered method whose service answers UNIMPLEMENTED, so it is counted. With no
  // message sent, its sent-message sample does not exist at all.
  EXPECT_EQ(Value(r, "grpc_server_started_total", Labels("List", "unary")), 1);
  EXPECT_EQ(Value(r, "grpc_server_handled_total", Labels("List", "unary", "Unimplemented")), 1);
  EXPECT_EQ(Value(r, "grpc_server_msg_sent_total", Labels("List", "unary")), std::nullopt);
}

TEST(GrpcServerMetrics, CountsStreamMessages) {
  Registry r;
  ServerFixture server(NewServerMetricsInterceptorFactory(r));
  ASSERT_TRUE(server.started());

  grpc::ClientContext ctx;
  auto reader = server.stub().Watch(&ctx, HealthCheckRequest());
  HealthCheckResponse resp;
  int got = 0;
  while (reader->Read(&resp)) ++got;
  EXPECT_EQ(got, 2);
  EXPECT_TRUE(reader->Finish().ok());

  EXPECT_EQ(Value(r, "grpc_server_started_total", Labels("Watch", "server_stream")), 1);
  // A server stream receives its one request and sends both Watch answers.
  EXPECT_EQ(Value(r, "grpc_server_msg_received_total", Labels("Watch", "server_stream")), 1);
  EXPECT_EQ(Value(r, "grpc_server_msg_sent_total", Labels("Watch", "server_stream")), 2);
  EXPECT_EQ(Value(r, "grpc_server_handled_total", Labels("Watch", "server_stream", "OK")), 1);
  EXPECT_EQ(Value(r, "grpc_server_handling_seconds", Labels("Watch", "server_stream")), 1);
}

// A method the server does not know never reaches a handler, and so is not
// counted (as with the usual middleware, which only sees registered methods).
TEST(GrpcServerMetrics, UnknownMethodIsNotCounted) {
  Registry r;
  ServerFixture server(NewServerMetricsInterceptorFactory(r));
  ASSERT_TRUE(server.started());

  // The generic stub calls a method name the server never registered; the callback stores the
  // status under the mutex, and the wait below blocks until it does.
  grpc::GenericStub generic(server.channel());
  grpc::ClientContext ctx;
  grpc::Slice empty("");
  grpc::ByteBuffer req(&empty, 1);
  grpc::ByteBuffer resp;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<grpc::Status> done;
  generic.UnaryCall(&ctx, "/grpc.health.v1.Health/Nope", {}, &req, &resp, [&](grpc::Status s) {
    std::lock_guard lock(mu);
    done = s;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done.has_value(); });
  EXPECT_EQ(done->error_code(), grpc::StatusCode::UNIMPLEMENTED);

  auto families = r.Gather();
  ASSERT_TRUE(families.has_value());
  // No metric family was created; on failure the message prints what was gathered.
  EXPECT_TRUE(families->empty()) << metrics::FormatText(*families);
}

TEST(GrpcServerMetrics, RegistersInTheDefaultRegistryWithConventionalHelp) {
  // With no registry argument the factory uses the default registry; creating a second factory
  // must reuse the metrics already registered there.
  ServerFixture server(NewServerMetricsInterceptorFactory());
  ASSERT_TRUE(server.started());
  ASSERT_EQ(Check(server.stub(), ""), grpc::StatusCode::OK);
  // A second factory shares the same metrics instead of failing.
  auto again = NewServerMetricsInterceptorFactory();

  // The text must contain each family's HELP and TYPE lines, a labelled handled sample, and a
  // latency bucket whose upper bound is 0.005.
  auto text = metrics::DefaultRegistry().WriteText();
  ASSERT_TRUE(text.has_value());
  for (const char* line : {
           "# HELP grpc_server_started_total Total number of RPCs started on the server.\n"
           "# TYPE grpc_server_started_total counter\n",
           "# HELP grpc_server_handled_total Total number of RPCs completed on the server, regardless of "
           "success or failure.\n# TYPE grpc_server_handled_total counter\n",
           "# HELP grpc_server_msg_received_total Total number of RPC stream messages received on the server.\n"
           "# TYPE grpc_server_msg_received_total counter\n",
           "# HELP grpc_server_msg_sent_total Total number of gRPC stream messages sent by the server.\n"
           "# TYPE grpc_server_msg_sent_total counter\n",
           "# HELP grpc_server_handling_seconds Histogram of response latency (seconds) of gRPC that had been "
           "handled by the application.\n# TYPE grpc_server_handling_seconds histogram\n",
           "grpc_server_handled_total{grpc_code=\"OK\",grpc_method=\"Check\",grpc_service=\"grpc.health.v1.Health\","
           "grpc_type=\"unary\"} ",
           "grpc_server_handling_seconds_bucket{grpc_method=\"Check\",grpc_service=\"grpc.health.v1.Health\","
           "grpc_type=\"unary\",le=\"0.005\"} ",
       }) {
    EXPECT_NE(text->find(line), std::string::npos) << line;
  }
}

TEST(GrpcServerMetrics, CodeNames) {
  EXPECT_EQ(GrpcCodeName(grpc::StatusCode::OK), "OK");
  // Code names are CamelCase, and CANCELLED is spelled "Canceled".
  EXPECT_EQ(GrpcCodeName(grpc::StatusCode::CANCELLED), "Canceled");
  EXPECT_EQ(GrpcCodeName(grpc::StatusCode::UNKNOWN), "Unknown");
  EXPECT_EQ(GrpcCodeName(grpc::StatusCode::DEADLINE_EXCEEDED), "DeadlineExceeded");
  EXPECT_EQ(GrpcCodeName(grpc::StatusCode::UNIMPLEMENTED), "Unimplemented");
  EXPECT_EQ(GrpcCodeName(grpc::StatusCode::UNAUTHENTICATED), "Unauthenticated");
  // A value outside the known codes prints as "Code(n)".
  EXPECT_EQ(GrpcCodeName(static_cast<grpc::StatusCode>(42)), "Code(42)");
}

}  // namespace
}  // namespace vbq::plugin
