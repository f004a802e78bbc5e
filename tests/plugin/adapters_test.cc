// The protocol adapters through a real in-process gRPC server and client.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "backend.grpc.pb.h"
#include "base/result.h"
#include "frame/frame.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "model/error_source.h"
#include "plugin/protocol_services.h"

namespace vbq::plugin {
namespace {

using frame::Frame;
using frame::NewField;
using frame::NewFrame;

// Answers with whatever the test put in `next`.
class ScriptedHandler : public model::Handler {
 public:
  // Called for every request of that kind, so a test must set the one it uses before making a
  // call; an empty std::function throws when invoked.
  std::function<Result<model::QueryDataResponse>(const model::QueryDataRequest&)> query;
  std::function<Error(const model::CallResourceRequest&, model::CallResourceResponseSender&)> resource;

  Result<model::QueryDataResponse> QueryData(const Context&, const model::QueryDataRequest& req) override {
    return query(req);
  }
  Error CallResource(const Context&, const model::CallResourceRequest& req,
                     model::CallResourceResponseSender& s) override {
    return resource(req, s);
  }
  Result<model::SubscribeStreamResponse> SubscribeStream(const Context&,
                                                         const model::SubscribeStreamRequest&) override {
    // Fails with whatever stream_error currently holds; the stream test sets it before each call.
    return Fail(stream_error);
  }
  Error stream_error;
  Result<model::CheckHealthResult> CheckHealth(const Context&, const model::CheckHealthRequest&) override {
    // Always reports an error-status result, which the adapter must still return as a successful
    // call.
    return model::CheckHealthResult{model::HealthStatus::kError, "bad", "{\"a\":1}"};
  }
};

// Starts a gRPC server on a Unix socket named after the process id, registers the adapter services
// and opens a client channel to it. The destructor shuts the server down and removes the socket
// file.
class AdapterServer {
 public:
  // every_adapter: register all adapters, also those without a handler.
  explicit AdapterServer(HandlerSet h, bool every_adapter = false)
      : path_("/tmp/vbq-adapters-" + std::to_string(::getpid())) {
    grpc::ServerBuilder b;
    b.AddListeningPort("unix:" + path_, grpc::InsecureServerCredentials());
    if (every_adapter) {
      // Registers resource, data and stream services whatever handlers are set; otherwise
      // ServiceSetsFor decides which to register.
      sets_.push_back({"resource", std::make_unique<ResourceService>(h)});
      sets_.push_back({"data", std::make_unique<DataService>(h)});
      sets_.push_back({"stream", std::make_unique<StreamService>(h)});
    } else {
      sets_ = ServiceSetsFor(h);
    }
    // RegisterService does not take ownership, so sets_ must keep each service alive as long as
    // server_.
    for (auto& s : sets_) b.RegisterService(s.service.get());
    server_ = b.BuildAndStart();
    channel_ = grpc::CreateChannel("unix:" + path_, grpc::InsecureChannelCredentials());
  }
  ~AdapterServer() {
    server_->Shutdown();
    ::unlink(path_.c_str());
  }
  std::shared_ptr<grpc::Channel> channel() { return channel_; }

 private:
  std::string path_;
  std::vector<ServiceSet> sets_;
  // Declared after sets_, so it is destroyed before the services it dispatches to.
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Builds one per-query answer with the given error, raw status code and error source.
model::DataResponse Response(Error err, int status, std::string source = "") {
  model::DataResponse r;
  r.error = std::move(err);
  r.status = model::Status{status};
  r.error_source = std::move(source);
  return r;
}

TEST(AdaptersTest, QueryDataResponseRules) {
  ScriptedHandler h;
  h.query = [](const model::QueryDataRequest& req) -> Result<model::QueryDataResponse> {
    EXPECT_EQ(req.queries.size(), 1u);
    // No time range is set in the request, so from is epoch 0. The value 250 in intervalms arrives
    // as 250 ms.
    EXPECT_EQ(req.queries[0].time_range.from, model::FromEpochMillis(0));
    EXPECT_EQ(req.queries[0].interval, std::chrono::milliseconds(250));
    // The test expects the instance settings' type to come from plugin id "p".
    EXPECT_EQ(req.plugin_context.data_source_instance_settings->type, "p");
    model::QueryDataResponse resp;
    model::DataResponse ok;
    ok.frames.push_back(NewFrame("named", NewField<int64_t>("x", std::nullopt, {1, 2})));
    auto kept = NewFrame("kept", NewField<int64_t>("y", std::nullopt, {3}));
    // A frame with its own ref_id keeps it; the JSON check shows the other frame takes the
    // response key "A".
    kept->ref_id = "own";
    ok.frames.push_back(std::move(kept));
    resp.responses["A"] = std::move(ok);
    Error timeout = Errorf("read: {}", MakeError<NetOpError>("read", "", ETIMEDOUT, ""));
    // A timeout error with status 0 must leave as 504 with its source.
    resp.responses["T"] = Response(timeout, 0, "downstream");
    // Status 700 is invalid: without an error it is sent as 0, and with an error (E) as 500.
    resp.responses["S"] = Response({}, 700);
    resp.responses["E"] = Response(Error::New("bad"), 700, "plugin");
    return resp;
  };
  AdapterServer server({&h, false, false, true, false, false});
  auto stub = pluginv2::Data::NewStub(server.channel());

  // Both wire formats go through the same rules. Arrow frames begin with the "ARROW1" file magic.
  for (auto format : {pluginv2::ARROW, pluginv2::JSON}) {
    pluginv2::QueryDataRequest req;
    req.mutable_plugincontext()->set_pluginid("p");
    req.mutable_plugincontext()->mutable_datasourceinstancesettings()->set_id(1);
    req.set_format(format);
    auto* q = req.add_queries();
    q->set_refid("A");
    q->set_intervalms(250);
    grpc::ClientContext ctx;
    pluginv2::QueryDataResponse resp;
    ASSERT_TRUE(stub->QueryData(&ctx, req, &resp).ok());
    const auto& a = resp.responses().at("A");
    // A response with neither status nor error is sent as 200.
    EXPECT_EQ(a.status(), 200);
    EXPECT_EQ(a.format(), format);
    ASSERT_EQ(a.frames_size(), 2);
    if (format == pluginv2::JSON) {
      EXPECT_NE(a.frames(0).find(R"("refId":"A")"), std::string::npos) << a.frames(0);
      EXPECT_NE(a.frames(1).find(R"("refId":"own")"), std::string::npos) << a.frames(1);
    } else {
      EXPECT_EQ(a.frames(0).substr(0, 6), "ARROW1");
    }
    const auto& t = resp.responses().at("T");
    EXPECT_EQ(t.status(), 504);
    EXPECT_EQ(t.errorsource(), "downstream");
    EXPECT_EQ(t.error(), "read: read: Connection timed out");
    EXPECT_EQ(resp.responses().at("S").status(), 0);
    EXPECT_EQ(resp.responses().at("E").status(), 500);
    EXPECT_EQ(resp.responses().at("E").errorsource(), "plugin");
  }
}

// The errorSource detail the host reads from a failed call, or "" without one.
std::string ErrorSourceDetail(const grpc::Status& st) {
  // Reads a google.rpc.Status from the binary error details and expects exactly one ErrorInfo
  // detail. "<bad>" separates malformed details from absent ones; at() throws if the errorSource
  // key is missing.
  if (st.error_details().empty()) return "";
  google::rpc::Status status;
  if (!status.ParseFromString(st.error_details()) || status.details_size() != 1) return "<bad>";
  google::rpc::ErrorInfo info;
  if (!status.details(0).UnpackTo(&info)) return "<bad>";
  return info.metadata().at("errorSource");
}

TEST(AdaptersTest, HandlerErrorsBecomeGrpcErrors) {
  ScriptedHandler h;
  AdapterServer server({&h, true, false, true, false, false});
  auto stub = pluginv2::Data::NewStub(server.channel());
  struct Case {
    Error err;
    grpc::StatusCode code;
    const char* message;
    const char* source;
  } cases[] = {
      {Wrap(model::DownstreamErrorf("quota"), "query"), grpc::StatusCode::UNKNOWN, "query: quota", "downstream"},
      {model::PluginError(Error::New("bug")), grpc::StatusCode::UNKNOWN, "bug", "plugin"},
      {Wrap(kCanceled, "wait"), grpc::StatusCode::UNKNOWN, "wait: context canceled", "downstream"},
      {Error::New("bare"), grpc::StatusCode::UNKNOWN, "bare", ""},
      {model::kNotImplemented, grpc::StatusCode::UNIMPLEMENTED, "unimplemented", ""},
  };
  for (const auto& c : cases) {
    // The lambda holds a reference to c and is used only by this iteration's blocking call.
    h.query = [&](const model::QueryDataRequest&) -> Result<model::QueryDataResponse> { return Fail(c.err); };
    grpc::ClientContext ctx;
    pluginv2::QueryDataResponse resp;
    grpc::Status st = stub->QueryData(&ctx, {}, &resp);
    EXPECT_EQ(st.error_code(), c.code) << c.message;
    EXPECT_EQ(st.error_message(), c.message);
    EXPECT_EQ(ErrorSourceDetail(st), c.source) << c.message;
  }

  // A response that cannot be encoded fails the call.
  h.query = [](const model::QueryDataRequest&) -> Result<model::QueryDataResponse> {
    model::QueryDataResponse resp;
    // A null frame makes encoding fail, and the whole call fails with that message rather than
    // with a partial answer.
    resp.responses["A"].frames.push_back(nullptr);
    return resp;
  };
  grpc::ClientContext ctx;
  pluginv2::QueryDataResponse resp;
  EXPECT_EQ(stub->QueryData(&ctx, {}, &resp).error_message(), "frame can not be nil");

  auto diag = pluginv2::Diagnostics::NewStub(server.channel());
  grpc::ClientContext hctx;
  pluginv2::CheckHealthResponse health;
  ASSERT_TRUE(diag->CheckHealth(&hctx, {}, &health).ok());
  EXPECT_EQ(health.status(), pluginv2::CheckHealthResponse::ERROR);
  EXPECT_EQ(health.message(), "bad");
  EXPECT_EQ(health.jsondetails(), "{\"a\":1}");
}

// Only data calls carry the error source; resource and stream calls answer
// UNKNOWN with the bare message whatever the error's source.
TEST(AdaptersTest, ResourceAndStreamErrorsCarryNoSource) {
  ScriptedHandler h;
  // Each error is tried against both the resource and the stream adapter.
  AdapterServer server({&h, false, true, false, false, true});
  for (const Error& err : {Wrap(model::DownstreamErrorf("quota"), "query"), Wrap(kCanceled, "query"),
                           model::PluginError(Error::New("query: quota"))}) {
    SCOPED_TRACE(err.str());
    h.resource = [&](const model::CallResourceRequest&, model::CallResourceResponseSender&) { return err; };
    grpc::ClientContext ctx;
    auto reader = pluginv2::Resource::NewStub(server.channel())->CallResource(&ctx, {});
    pluginv2::CallResourceResponse msg;
    // The handler returns its error before sending anything, so no message arrives before the
    // status.
    EXPECT_FALSE(reader->Read(&msg));
    grpc::Status st = reader->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), err.str());
    EXPECT_EQ(ErrorSourceDetail(st), "");

    h.stream_error = err;
    grpc::ClientContext sctx;
    pluginv2::SubscribeStreamResponse sresp;
    st = pluginv2::Stream::NewStub(server.channel())->SubscribeStream(&sctx, {}, &sresp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), err.str());
    EXPECT_EQ(ErrorSourceDetail(st), "");
  }
}

TEST(AdaptersTest, MissingHandlersAnswerAsTheHostExpects) {
  // A bare Handler overrides nothing, so these answers come from the adapters' defaults: one 501
  // chunk, then a clean end.
  model::Handler none;
  AdapterServer server({&none, false, false, true, false, false});
  auto data = pluginv2::Data::NewStub(server.channel());
  grpc::ClientContext ctx;
  auto reader = data->QueryChunkedData(&ctx, {});
  pluginv2::QueryChunkedDataResponse chunk;
  ASSERT_TRUE(reader->Read(&chunk));
  EXPECT_EQ(chunk.status(), 501);
  EXPECT_FALSE(reader->Read(&chunk));
  EXPECT_TRUE(reader->Finish().ok());

  auto diag = pluginv2::Diagnostics::NewStub(server.channel());
  grpc::ClientContext hctx;
  pluginv2::CheckHealthResponse health;
  ASSERT_TRUE(diag->CheckHealth(&hctx, {}, &health).ok());
  // A handler without a health check still reports OK.
  EXPECT_EQ(health.status(), pluginv2::CheckHealthResponse::OK);

  // CollectMetrics gathers the process-wide registry; promtool accepts it.
  grpc::ClientContext mctx;
  pluginv2::CollectMetricsResponse metrics;
  ASSERT_TRUE(diag->CollectMetrics(&mctx, {}, &metrics).ok());
  const std::string& text = metrics.metrics().prometheus();
  EXPECT_NE(text.find("process_resident_memory_bytes"), std::string::npos);
  // Runs only where promtool is installed. The text is fed to its stdin, and pclose returns its
  // exit status, where 0 means the metrics were accepted.
  if (::access("/usr/bin/promtool", X_OK) == 0) {
    FILE* p = ::popen("/usr/bin/promtool check metrics >/dev/null 2>&1", "w");
    ASSERT_NE(p, nullptr);
    std::fwrite(text.data(), 1, text.size(), p);
    EXPECT_EQ(::pclose(p), 0) << text;
  }
}

TEST(AdaptersTest, ResourceResponsesStream) {
  ScriptedHandler h;
  h.resource = [](const model::CallResourceRequest& req, model::CallResourceResponseSender& s) -> Error {
    EXPECT_EQ(req.headers.at("x-custom"), std::vector<std::string>{"1"});
    // The first message carries the code and headers. The second has code 0 and no headers, and
    // the client joins the two bodies.
    VBQ_RETURN_IF_ERROR(s.Send({201, {{"Content-Type", {"application/json"}}}, "{\"a\":"}));
    return s.Send({0, {}, "1}"});
  };
  AdapterServer server({&h, false, true, false, false, false});
  auto stub = pluginv2::Resource::NewStub(server.channel());
  pluginv2::CallResourceRequest req;
  (*req.mutable_headers())["x-custom"].add_values("1");
  grpc::ClientContext ctx;
  auto reader = stub->CallResource(&ctx, req);
  pluginv2::CallResourceResponse first, second, none;
  ASSERT_TRUE(reader->Read(&first));
  ASSERT_TRUE(reader->Read(&second));
  EXPECT_FALSE(reader->Read(&none));
  EXPECT_TRUE(reader->Finish().ok());
  EXPECT_EQ(first.code(), 201);
  EXPECT_EQ(first.headers().at("Content-Type").values(0), "application/json");
  EXPECT_EQ(second.code(), 0);
  EXPECT_TRUE(second.headers().empty());
  EXPECT_EQ(first.body() + second.body(), "{\"a\":1}");
}

TEST(AdaptersTest, AdaptersWithoutHandlers) {
  model::Handler none;
  // With every adapter registered but no handlers, a resource call answers one 501 message. A
  // stream call fails with UNIMPLEMENTED and "not implemented".
  AdapterServer server({&none, false, false, false, false, false}, /*every_adapter=*/true);
  grpc::ClientContext ctx;
  auto reader = pluginv2::Resource::NewStub(server.channel())->CallResource(&ctx, {});
  pluginv2::CallResourceResponse msg;
  ASSERT_TRUE(reader->Read(&msg));
  EXPECT_EQ(msg.code(), 501);
  EXPECT_FALSE(reader->Read(&msg));
  EXPECT_TRUE(reader->Finish().ok());

  grpc::ClientContext sctx;
  pluginv2::SubscribeStreamResponse sresp;
  grpc::Status st = pluginv2::Stream::NewStub(server.channel())->SubscribeStream(&sctx, {}, &sresp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "not implemented");
}

}  // namespace
}  // namespace vbq::plugin
