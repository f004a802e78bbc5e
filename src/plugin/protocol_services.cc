/*
 * Adapts the pluginv2 gRPC services to the model::Handler, running each method inside Guard. When
 * a method's HandlerSet flag is off, it gives the host's fallback answer. Otherwise it wraps the
 * server context in a CallContext, converts the request with FromProto, calls the handler and
 * converts the result back. Data calls map handler errors through HandlerError and ToGrpcError,
 * while resource, stream and health calls return the bare message. Chunked queries and resource
 * calls stream through writer objects that turn each handler write into one gRPC message, and
 * ServiceSetsFor decides which services exist at all.
 */
#include "plugin/protocol_services.h"

#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/method_handler.h>

#include <mutex>
#include <set>

#include "base/logger.h"
#include "base/metrics.h"
#include "base/result.h"
#include "frame/frame_json.h"
#include "model/call_context.h"
#include "plugin/convert.h"
#include "plugin/recovery.h"

namespace vbq::plugin {

namespace {

// Shared by the data, resource and health paths; the stream service uses its own text.
grpc::Status Unimplemented() { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unimplemented"); }

// A handler's "not implemented" answer: the instance lacks the operation.
grpc::Status HandlerError(const Error& err) {
  // Compares against the model's not-implemented error, so a handler can decline one call even
  // though its service is registered.
  if (err == model::kNotImplemented) return Unimplemented();
  return ToGrpcError(err);
}

// Resource and stream calls answer the bare message: the host reads an
// error source only from data calls.
grpc::Status PlainHandlerError(const Error& err) {
  if (err == model::kNotImplemented) return Unimplemented();
  // Gives UNKNOWN with only the error's text, whatever its source.
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.str());
}

// Sends chunks of one chunked query call, one whole message at a time.
// Thread-safe: the handler's tasks may write concurrently until it returns.
class ChunkedWriter final : public model::ChunkedDataWriter {
 public:
  // The writer holds stream_ without owning it, so it must not be used after the call that passed
  // the stream returns.
  ChunkedWriter(grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* stream, model::DataFrameFormat format)
      : stream_(stream), format_(format) {}

  // Rejects empty ids before taking the lock; otherwise it encodes and sends exactly one message.
  Error WriteFrame(const Context&, const std::string& ref_id, const std::string& frame_id, frame::Frame& f) override {
    if (ref_id.empty()) return Error::New("missing refID identifier");
    if (frame_id.empty()) return Error::New("missing frame identifier");
    std::lock_guard lock(mu_);
    // The caller's frame is modified in place so that its encoding carries the query's ref id.
    f.ref_id = ref_id;
    pluginv2::QueryChunkedDataResponse msg;
    msg.set_refid(ref_id);
    msg.set_frameid(frame_id);
    msg.set_status(model::kStatusOK.code);
    if (format_ == model::DataFrameFormat::kJSON) {
      msg.set_format(pluginv2::JSON);
      // The schema goes with the first chunk of a frame only.
      bool first = seen_.insert(ref_id + "\x1f" + frame_id).second;
      VBQ_ASSIGN_OR_RETURN(auto bytes,
                           frame::FrameToJSON(f, first ? frame::FrameInclude::kAll : frame::FrameInclude::kDataOnly));
      msg.set_frame(std::move(bytes));
    } else {
      msg.set_format(pluginv2::ARROW);
      VBQ_ASSIGN_OR_RETURN(auto bytes, EncodeFrame(f, model::DataFrameFormat::kArrow));
      msg.set_frame(std::move(bytes));
    }
    // A failed Write means the stream is closed, and the handler gets an error to stop on.
    if (!stream_->Write(msg)) return Error::New("failed to send chunk: the stream is closed");
    return {};
  }

  // Sends an error chunk for ref_id with no frame id and no frame, carrying the caller's status
  // code.
  Error WriteError(const Context&, const std::string& ref_id, model::Status status, const Error& err) override {
    std::lock_guard lock(mu_);
    pluginv2::QueryChunkedDataResponse msg;
    msg.set_refid(ref_id);
    msg.set_status(status.code);
    msg.set_error(err.str());
    if (!stream_->Write(msg)) return Error::New("failed to send chunk: the stream is closed");
    return {};
  }

 private:
  // Guards seen_ and the writes to *stream_, which allows one writer at a
  // time.
  std::mutex mu_;
  // Constant after construction.
  grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* stream_;
  model::DataFrameFormat format_;
  // Grows with each distinct frame of the call and is dropped with the writer.
  std::set<std::string> seen_;  // guarded by mu_
};

}  // namespace

DataService::DataService(HandlerSet h) : h_(h) {
  // The method names and kinds of the generated pluginv2.Data service.
  AddMethod(new grpc::internal::RpcServiceMethod(
      "/pluginv2.Data/QueryData", grpc::internal::RpcMethod::NORMAL_RPC,
      new grpc::internal::RpcMethodHandler<DataService, grpc::ByteBuffer, grpc::ByteBuffer>(
          [](DataService* service, grpc::ServerContext* ctx, const grpc::ByteBuffer* req, grpc::ByteBuffer* resp) {
            grpc::Status st = service->QueryData(ctx, req, resp);
            // An answer without bytes would reach the transport as no
            // message at all; it stands for the empty QueryDataResponse.
            if (st.ok() && !resp->Valid()) *resp = grpc::ByteBuffer(nullptr, 0);
            return st;
          },
          this)));
  // The chunked method keeps typed messages, so the library's streaming handler parses and
  // serializes them.
  AddMethod(new grpc::internal::RpcServiceMethod(
      "/pluginv2.Data/QueryChunkedData", grpc::internal::RpcMethod::SERVER_STREAMING,
      new grpc::internal::ServerStreamingHandler<DataService, pluginv2::QueryChunkedDataRequest,
                                                 pluginv2::QueryChunkedDataResponse>(
          [](DataService* service, grpc::ServerContext* ctx, const pluginv2::QueryChunkedDataRequest* req,
             grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* writer) {
            return service->QueryChunkedData(ctx, req, writer);
          },
          this)));
}

// The handler's answer goes into resp as raw bytes, swapped in rather than copied.
grpc::Status DataService::QueryData(grpc::ServerContext* server_ctx, const grpc::ByteBuffer* raw,
                                    grpc::ByteBuffer* resp) {
  return Guard([&] {
    // gRPC's own deserialization, so a request that does not parse gets the
    // status a generated handler would answer, before anything else.
    pluginv2::QueryDataRequest req;
    grpc::ByteBuffer in(*raw);  // shares the slices; parsing consumes it
    // A parse failure returns the deserializer's status before the handler flag is checked, so
    // malformed input is reported even for an unserved call.
    if (grpc::Status st = grpc::SerializationTraits<pluginv2::QueryDataRequest>::Deserialize(&in, &req); !st.ok()) {
      return st;
    }
    if (!h_.query_data) return Unimplemented();
    model::CallContext call(server_ctx);
    model::QueryDataRequest request = FromProto(req);
    auto result = h_.handler->QueryData(call.ctx(), request);
    // HandlerError keeps not-implemented as UNIMPLEMENTED and hands every other error to
    // ToGrpcError.
    if (!result) return HandlerError(result.error());
    auto wire = ToWire(*result, request.format);
    // A failure to encode the answer is UNKNOWN with its message, not mapped through ToGrpcError.
    if (!wire) return grpc::Status(grpc::StatusCode::UNKNOWN, wire.error().str());
    resp->Swap(&*wire);
    return grpc::Status::OK;
  });
}

grpc::Status DataService::QueryChunkedData(grpc::ServerContext* server_ctx,
                                           const pluginv2::QueryChunkedDataRequest* req,
                                           grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* writer) {
  return Guard([&] {
    // Without a chunked handler the call still succeeds, with one message carrying the
    // not-implemented status code and nothing else.
    if (!h_.query_chunked_data) {
      pluginv2::QueryChunkedDataResponse msg;
      msg.set_status(model::kStatusNotImplemented.code);
      writer->Write(msg);
      return grpc::Status::OK;
    }
    model::CallContext call(server_ctx);
    model::QueryChunkedDataRequest request = FromProto(*req);
    // The writer lives only for this call, so the handler must not keep it past its return.
    ChunkedWriter chunks(writer, request.format);
    // Chunks already sent stay sent when the handler fails, and the error becomes the call's final
    // status.
    if (Error err = h_.handler->QueryChunkedData(call.ctx(), request, chunks); !err.ok()) return HandlerError(err);
    return grpc::Status::OK;
  });
}

grpc::Status DiagnosticsService::CheckHealth(grpc::ServerContext* server_ctx, const pluginv2::CheckHealthRequest* req,
                                             pluginv2::CheckHealthResponse* resp) {
  return Guard([&] {
    // Without a health handler, the plugin reports itself healthy.
    if (!h_.check_health) {
      resp->set_status(pluginv2::CheckHealthResponse::OK);
      return grpc::Status::OK;
    }
    model::CallContext call(server_ctx);
    auto result = h_.handler->CheckHealth(call.ctx(), FromProto(*req));
    if (!result) {
      if (result.error() == model::kNotImplemented) return Unimplemented();
      // Returned as it is: no error-source mapping on this path.
      return grpc::Status(grpc::StatusCode::UNKNOWN, result.error().str());
    }
    // Any status other than ok and error goes out as UNKNOWN.
    switch (result->status) {
      case model::HealthStatus::kOk:
        resp->set_status(pluginv2::CheckHealthResponse::OK);
        break;
      case model::HealthStatus::kError:
        resp->set_status(pluginv2::CheckHealthResponse::ERROR);
        break;
      default:
        resp->set_status(pluginv2::CheckHealthResponse::UNKNOWN);
    }
    resp->set_message(result->message);
    resp->set_jsondetails(result->json_details);
    return grpc::Status::OK;
  });
}

// Reads only the process-wide registry, so it answers whatever the handler serves.
grpc::Status DiagnosticsService::CollectMetrics(grpc::ServerContext*, const pluginv2::CollectMetricsRequest*,
                                                pluginv2::CollectMetricsResponse* resp) {
  return Guard([&] {
    auto text = metrics::DefaultRegistry().WriteText();
    if (!text) return grpc::Status(grpc::StatusCode::UNKNOWN, text.error().str());
    resp->mutable_metrics()->set_prometheus(std::move(*text));
    return grpc::Status::OK;
  });
}

grpc::Status ResourceService::CallResource(grpc::ServerContext* server_ctx, const pluginv2::CallResourceRequest* req,
                                           grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) {
  return Guard([&] {
    // Like chunked data: a not-implemented code inside a single response, with an OK call status.
    if (!h_.call_resource) {
      pluginv2::CallResourceResponse msg;
      msg.set_code(model::kStatusNotImplemented.code);
      writer->Write(msg);
      return grpc::Status::OK;
    }
    model::CallContext call(server_ctx);
    // Each response the handler sends becomes one stream message; the sender refers to writer and
    // so is valid only during this call.
    model::CallResourceResponseSenderFunc sender([&](const model::CallResourceResponse& r) -> Error {
      if (!writer->Write(ToProto(r))) return Error::New("failed to send resource response: the stream is closed");
      return {};
    });
    if (Error err = h_.handler->CallResource(call.ctx(), FromProto(*req), sender); !err.ok()) {
      return PlainHandlerError(err);
    }
    return grpc::Status::OK;
  });
}

namespace {
grpc::Status NoStreamHandler() { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented"); }

pluginv2::SubscribeStreamResponse::Status WireStatus(model::SubscribeStreamStatus s) {
  // Casts through int, so the model and wire enums must number their statuses alike.
  return static_cast<pluginv2::SubscribeStreamResponse::Status>(static_cast<int>(s));
}
}  // namespace

grpc::Status StreamService::SubscribeStream(grpc::ServerContext* server_ctx,
                                            const pluginv2::SubscribeStreamRequest* req,
                                            pluginv2::SubscribeStreamResponse* resp) {
  return Guard([&] {
    // Unlike the data and resource fallbacks, an unserved stream call fails with UNIMPLEMENTED.
    if (!h_.stream) return NoStreamHandler();
    model::CallContext call(server_ctx);
    auto result = h_.handler->SubscribeStream(call.ctx(), FromProto(*req));
    if (!result) return PlainHandlerError(result.error());
    resp->set_status(WireStatus(result->status));
    resp->set_data(result->data);
    return grpc::Status::OK;
  });
}

grpc::Status StreamService::RunStream(grpc::ServerContext* server_ctx, const pluginv2::RunStreamRequest* req,
                                      grpc::ServerWriter<pluginv2::StreamPacket>* writer) {
  return Guard([&] {
    if (!h_.stream) return NoStreamHandler();
    model::CallContext call(server_ctx);
    // Adapts the handler's StreamSender to this call's gRPC writer.
    class Sender final : public model::StreamSender {
     public:
      explicit Sender(grpc::ServerWriter<pluginv2::StreamPacket>* w) : w_(w) {}
      // Each call sends one packet holding data, and a closed stream returns an error to the
      // handler.
      Error SendBytes(const std::string& data) override {
        pluginv2::StreamPacket p;
        p.set_data(data);
        if (!w_->Write(p)) return Error::New("failed to send stream packet: the stream is closed");
        return {};
      }

     private:
      grpc::ServerWriter<pluginv2::StreamPacket>* w_;
    } sender(writer);
    if (Error err = h_.handler->RunStream(call.ctx(), FromProto(*req), sender); !err.ok()) {
      return PlainHandlerError(err);
    }
    return grpc::Status::OK;
  });
}

grpc::Status StreamService::PublishStream(grpc::ServerContext* server_ctx, const pluginv2::PublishStreamRequest* req,
                                          pluginv2::PublishStreamResponse* resp) {
  return Guard([&] {
    if (!h_.stream) return NoStreamHandler();
    model::CallContext call(server_ctx);
    auto result = h_.handler->PublishStream(call.ctx(), FromProto(*req));
    if (!result) return PlainHandlerError(result.error());
    // Uses the same integer cast as WireStatus, here for the publish status.
    resp->set_status(static_cast<pluginv2::PublishStreamResponse::Status>(static_cast<int>(result->status)));
    resp->set_data(result->data);
    return grpc::Status::OK;
  });
}

// Diagnostics comes first and always; data is added when either query operation is served.
std::vector<ServiceSet> ServiceSetsFor(HandlerSet h) {
  std::vector<ServiceSet> sets;
  sets.push_back({"diagnostics", std::make_unique<DiagnosticsService>(h)});
  if (h.call_resource) sets.push_back({"resource", std::make_unique<ResourceService>(h)});
  if (h.query_data || h.query_chunked_data) sets.push_back({"data", std::make_unique<DataService>(h)});
  if (h.stream) sets.push_back({"stream", std::make_unique<StreamService>(h)});
  return sets;
}

}  // namespace vbq::plugin
