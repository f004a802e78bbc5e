// Conversion between protocol messages and the request model.
#pragma once

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <cstdint>

#include "backend.pb.h"
#include "base/result.h"
#include "model/model.h"

namespace vbq::plugin {

model::PluginContext FromProto(const pluginv2::PluginContext& pc);
model::DataSourceInstanceSettings FromProto(const pluginv2::DataSourceInstanceSettings& s,
                                            const std::string& plugin_id);
model::TimeRange FromProto(const pluginv2::TimeRange& tr);
model::DataQuery FromProto(const pluginv2::DataQuery& q);
model::QueryDataRequest FromProto(const pluginv2::QueryDataRequest& req);
model::QueryChunkedDataRequest FromProto(const pluginv2::QueryChunkedDataRequest& req);
model::CheckHealthRequest FromProto(const pluginv2::CheckHealthRequest& req);
model::CallResourceRequest FromProto(const pluginv2::CallResourceRequest& req);
model::StreamRequest FromProto(const pluginv2::SubscribeStreamRequest& req);
model::StreamRequest FromProto(const pluginv2::PublishStreamRequest& req);
model::StreamRequest FromProto(const pluginv2::RunStreamRequest& req);

// Frames without a ref id get their response's key (in place); Arrow
// encoding leaves the frames' fields empty, freed as the files grow.
Result<pluginv2::QueryDataResponse> ToProto(model::QueryDataResponse& resp, model::DataFrameFormat format);
// The same answer as the bytes of its QueryDataResponse serialization (map
// entries in key order), each encoded frame handed to its own slice, which
// frees it once gRPC has sent it: a large answer is held once, never also as
// a serialized copy.
Result<grpc::ByteBuffer> ToWire(model::QueryDataResponse& resp, model::DataFrameFormat format);
// Bytes of encoded frames that ToWire's slices hold and gRPC has not yet
// released: zero once every answer is sent or dropped.
int64_t WireFrameBytesHeld();
pluginv2::CallResourceResponse ToProto(const model::CallResourceResponse& resp);

// Encodes one frame in the wire format.
Result<std::string> EncodeFrame(const frame::Frame& f, model::DataFrameFormat format);

// A handler error as a gRPC status: UNKNOWN with an ErrorInfo detail
// carrying "errorSource" when the error has a source; otherwise UNKNOWN
// with the message only.
grpc::Status ToGrpcError(const Error& err);

}  // namespace vbq::plugin
