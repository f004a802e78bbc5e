// The QueryData answer as referenced slices: its bytes, the raw request
// path, and the frames' release when a call ends early.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "backend.grpc.pb.h"
#include "frame/frame.h"
#include "plugin/convert.h"
#include "plugin/protocol_services.h"

namespace vbq::plugin {
namespace {

using frame::NewField;
using frame::NewFrame;

std::string Bytes(const grpc::ByteBuffer& buf) {
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(buf.Dump(&slices).ok());
  std::string out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// Map entries in key order, as ToWire writes them.
std::string Deterministic(const pluginv2::QueryDataResponse& m) {
  std::string out;
  google::protobuf::io::StringOutputStream raw(&out);
  google::protobuf::io::CodedOutputStream coded(&raw);
  coded.SetSerializationDeterministic(true);
  EXPECT_TRUE(m.SerializeToCodedStream(&coded));
  coded.Trim();
  return out;
}

// n rows of one int64 field; varied values, so that no encoding is short.
frame::FramePtr Rows(const std::string& name, size_t n) {
  std::vector<int64_t> values(n);
  for (size_t i = 0; i < n; ++i) values[i] = static_cast<int64_t>(i * 0x9E3779B97F4A7C15ULL);
  return NewFrame(name, NewField<int64_t>("v", std::nullopt, values));
}

// Every kind of response: several frames (one past 2^21 bytes, so a
// four-byte length), none, a frame without rows, errors with status and
// source, an empty key and one whose length takes two bytes.
model::QueryDataResponse Mixed() {
  model::QueryDataResponse r;
  auto& a = r.responses["A"];
  a.frames.push_back(NewFrame("small", NewField<int64_t>("x", std::nullopt, {1, 2, 3})));
  a.frames.push_back(Rows("big", 300'000));
  a.frames.push_back(NewFrame("strings", NewField<std::string>("s", std::nullopt, {"a", std::string(200, 'b')})));
  r.responses["B"].error = Error::New("bad query");
  r.responses["B"].error_source = "downstream";
  r.responses["C"].frames.push_back(Rows("no rows", 0));
  r.responses["C"].status = model::Status{700};
  r.responses[""].frames.push_back(NewFrame("own ref", NewField<int64_t>("y", std::nullopt, {7})));
  r.responses[""].frames.back()->ref_id = "mine";
  r.responses[std::string(200, 'k')].status = model::Status{503};
  return r;
}

TEST(DataWireTest, BytesAreTheMessageSerialization) {
  for (auto format : {model::DataFrameFormat::kArrow, model::DataFrameFormat::kJSON}) {
    SCOPED_TRACE(static_cast<int>(format));
    auto for_proto = Mixed();
    auto proto = ToProto(for_proto, format);
    ASSERT_TRUE(proto);
    ASSERT_GT(proto->responses().at("A").frames(1).size(), size_t{1} << 21);

    auto for_wire = Mixed();
    auto wire = ToWire(for_wire, format);
    ASSERT_TRUE(wire);
    std::string bytes = Bytes(*wire);
    EXPECT_EQ(bytes, Deterministic(*proto));
    pluginv2::QueryDataResponse parsed;
    ASSERT_TRUE(parsed.ParseFromString(bytes));
    EXPECT_EQ(parsed.responses_size(), 5);

    // The frames live in the slices, once; they go with the last reference.
    int64_t frames = 0;
    for (const auto& [k, v] : parsed.responses())
      for (const auto& f : v.frames()) frames += static_cast<int64_t>(f.size());
    EXPECT_EQ(WireFrameBytesHeld(), frames);
    // Arrow encoding freed the frames' columns as it went.
    if (format == model::DataFrameFormat::kArrow) {
      EXPECT_EQ(for_wire.responses["A"].frames[1]->fields[0]->Len(), 0u);
    }
    grpc::ByteBuffer copy = *wire;
    wire->Clear();
    EXPECT_EQ(WireFrameBytesHeld(), frames);
    copy.Clear();
    EXPECT_EQ(WireFrameBytesHeld(), 0);
  }

  model::QueryDataResponse none;
  auto empty = ToWire(none, model::DataFrameFormat::kArrow);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Valid());
  EXPECT_EQ(empty->Length(), 0u);

  // A failure partway drops what was already encoded.
  auto bad = Mixed();
  bad.responses["Z"].frames.push_back(nullptr);
  auto failed = ToWire(bad, model::DataFrameFormat::kArrow);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().str(), "frame can not be nil");
  EXPECT_EQ(WireFrameBytesHeld(), 0);
}

class ScriptedHandler : public model::Handler {
 public:
  std::function<Result<model::QueryDataResponse>(const model::QueryDataRequest&)> query;
  Result<model::QueryDataResponse> QueryData(const Context&, const model::QueryDataRequest& req) override {
    return query(req);
  }
};

class Server {
 public:
  Server(model::Handler* h, bool query_data)
      : path_("/tmp/vbq-data-wire-" + std::to_string(::getpid())),
        service_({h, false, false, query_data, true, false}) {
    grpc::ServerBuilder b;
    b.AddListeningPort("unix:" + path_, grpc::InsecureServerCredentials());
    b.RegisterService(&service_);
    server_ = b.BuildAndStart();
  }
  ~Server() {
    server_->Shutdown();
    ::unlink(path_.c_str());
  }
  std::shared_ptr<grpc::Channel> Channel(grpc::ChannelArguments args = {}) {
    return grpc::CreateCustomChannel("unix:" + path_, grpc::InsecureChannelCredentials(), args);
  }

 private:
  std::string path_;
  DataService service_;
  std::unique_ptr<grpc::Server> server_;
};

grpc::Status RawQueryData(grpc::Channel* channel, const std::string& bytes, grpc::ByteBuffer* resp) {
  grpc::Slice slice(bytes);
  grpc::ByteBuffer req(&slice, 1);
  grpc::ClientContext cc;
  return grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
      channel, grpc::internal::RpcMethod("/pluginv2.Data/QueryData", grpc::internal::RpcMethod::NORMAL_RPC), &cc, req,
      resp);
}

// A request that does not parse gets the answer of gRPC's own parsing in a
// generated handler: INTERNAL with an empty message, the handler never runs.
TEST(DataWireTest, UnparseableRequestIsRefusedAsBefore) {
  ScriptedHandler h;
  int calls = 0;
  h.query = [&](const model::QueryDataRequest& req) -> Result<model::QueryDataResponse> {
    ++calls;
    model::QueryDataResponse r;
    for (const auto& q : req.queries) r.responses[q.ref_id].status = model::Status{201};
    return r;
  };
  for (bool served : {true, false}) {
    SCOPED_TRACE(served);
    calls = 0;
    Server server(&h, served);
    auto channel = server.Channel();
    for (std::string garbage : {std::string("\xff\xff\xff", 3), std::string("\x1a\x05"
                                                                            "ab",
                                                                            4)}) {
      grpc::ByteBuffer resp;
      grpc::Status st = RawQueryData(channel.get(), garbage, &resp);
      EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
      EXPECT_EQ(st.error_message(), "");
    }
    EXPECT_EQ(calls, 0);

    pluginv2::QueryDataRequest req;
    req.add_queries()->set_refid("A");
    grpc::ByteBuffer resp;
    grpc::Status st = RawQueryData(channel.get(), req.SerializeAsString(), &resp);
    if (!served) {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error_message();
    pluginv2::QueryDataResponse parsed;
    ASSERT_TRUE(parsed.ParseFromString(Bytes(resp)));
    EXPECT_EQ(parsed.responses().at("A").status(), 201);
    EXPECT_EQ(calls, 1);
  }
}

// A call that ends before its large answer is out frees the answer once:
// the deadline passing while the handler works, and the client hanging up
// mid-answer when it exceeds its receive limit.
TEST(DataWireTest, AnswerOfAnEndedCallIsFreed) {
  constexpr size_t kRows = 2'000'000;  // 16 MB of Arrow
  ScriptedHandler h;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> hold{false};
  h.query = [&](const model::QueryDataRequest&) -> Result<model::QueryDataResponse> {
    if (hold) released.wait();
    model::QueryDataResponse r;
    r.responses["A"].frames.push_back(Rows("big", kRows));
    return r;
  };
  auto server = std::make_unique<Server>(&h, true);
  grpc::ChannelArguments unlimited;
  unlimited.SetMaxReceiveMessageSize(-1);
  auto stub = pluginv2::Data::NewStub(server->Channel(unlimited));
  grpc::ChannelArguments small;
  small.SetMaxReceiveMessageSize(1 << 20);
  auto limited = pluginv2::Data::NewStub(server->Channel(small));

  {
    hold = true;
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    pluginv2::QueryDataResponse resp;
    EXPECT_EQ(stub->QueryData(&cc, {}, &resp).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    hold = false;
    release.set_value();
  }
  {
    grpc::ClientContext cc;
    pluginv2::QueryDataResponse resp;
    EXPECT_EQ(limited->QueryData(&cc, {}, &resp).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  }
  {
    grpc::ClientContext cc;
    pluginv2::QueryDataResponse resp;
    grpc::Status st = stub->QueryData(&cc, {}, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    ASSERT_EQ(resp.responses().at("A").frames_size(), 1);
    EXPECT_GT(resp.responses().at("A").frames(0).size(), kRows * 8);
  }
  // Shutting down waits for the held handler; the transport may let go of
  // the last slices just after.
  server.reset();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (WireFrameBytesHeld() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(WireFrameBytesHeld(), 0);
}

}  // namespace
}  // namespace vbq::plugin
