// Conversion between protocol messages and the request model.
#pragma once

#include <grpcpp/support/status.h>

#include "backend.pb.h"
#include "base/result.h"
#include "plugin/model/model.h"

namespace vbq::plugin {

PluginContext FromProto(const pluginv2::PluginContext& pc);
DataSourceInstanceSettings FromProto(const pluginv2::DataSourceInstanceSettings& s, const std::string& plugin_id);
TimeRange FromProto(const pluginv2::TimeRange& tr);
DataQuery FromProto(const pluginv2::DataQuery& q);
QueryDataRequest FromProto(const pluginv2::QueryDataRequest& req);
QueryChunkedDataRequest FromProto(const pluginv2::QueryChunkedDataRequest& req);
CheckHealthRequest FromProto(const pluginv2::CheckHealthRequest& req);
CallResourceRequest FromProto(const pluginv2::CallResourceRequest& req);
StreamRequest FromProto(const pluginv2::SubscribeStreamRequest& req);
StreamRequest FromProto(const pluginv2::PublishStreamRequest& req);
StreamRequest FromProto(const pluginv2::RunStreamRequest& req);

// Frames without a ref id get their response's key (in place).
Result<pluginv2::QueryDataResponse> ToProto(QueryDataResponse& resp, DataFrameFormat format);
pluginv2::CallResourceResponse ToProto(const CallResourceResponse& resp);

// Encodes one frame in the wire format.
Result<std::string> EncodeFrame(const frame::Frame& f, DataFrameFormat format);

// A handler error as a gRPC status: UNKNOWN with an ErrorInfo detail
// carrying "errorSource" when the error has a source; otherwise UNKNOWN
// with the message only.
grpc::Status ToGrpcError(const Error& err);

}  // namespace vbq::plugin
