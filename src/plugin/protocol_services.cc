#include "plugin/protocol_services.h"

#include "base/metrics.h"
#include "plugin/recovery.h"

namespace vbq::plugin {

namespace {
grpc::Status Unimplemented() { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unimplemented"); }
}  // namespace

grpc::Status DataService::QueryData(grpc::ServerContext*, const pluginv2::QueryDataRequest*,
                                    pluginv2::QueryDataResponse*) {
  return Guard([] { return Unimplemented(); });
}

grpc::Status DataService::QueryChunkedData(grpc::ServerContext*, const pluginv2::QueryChunkedDataRequest*,
                                           grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>*) {
  return Guard([] { return Unimplemented(); });
}

grpc::Status DiagnosticsService::CheckHealth(grpc::ServerContext*, const pluginv2::CheckHealthRequest*,
                                             pluginv2::CheckHealthResponse*) {
  return Guard([] { return Unimplemented(); });
}

grpc::Status DiagnosticsService::CollectMetrics(grpc::ServerContext*, const pluginv2::CollectMetricsRequest*,
                                                pluginv2::CollectMetricsResponse* resp) {
  return Guard([&] {
    auto text = metrics::DefaultRegistry().WriteText();
    if (!text) return grpc::Status(grpc::StatusCode::UNKNOWN, text.error().str());
    resp->mutable_metrics()->set_prometheus(std::move(*text));
    return grpc::Status::OK;
  });
}

grpc::Status ResourceService::CallResource(grpc::ServerContext*, const pluginv2::CallResourceRequest*,
                                           grpc::ServerWriter<pluginv2::CallResourceResponse>*) {
  return Guard([] { return Unimplemented(); });
}

grpc::Status StreamService::SubscribeStream(grpc::ServerContext*, const pluginv2::SubscribeStreamRequest*,
                                            pluginv2::SubscribeStreamResponse*) {
  return Guard([] { return Unimplemented(); });
}

grpc::Status StreamService::RunStream(grpc::ServerContext*, const pluginv2::RunStreamRequest*,
                                      grpc::ServerWriter<pluginv2::StreamPacket>*) {
  return Guard([] { return Unimplemented(); });
}

grpc::Status StreamService::PublishStream(grpc::ServerContext*, const pluginv2::PublishStreamRequest*,
                                          pluginv2::PublishStreamResponse*) {
  return Guard([] { return Unimplemented(); });
}

std::vector<ServiceSet> DefaultServiceSets() {
  std::vector<ServiceSet> sets;
  sets.push_back({"diagnostics", std::make_unique<DiagnosticsService>()});
  sets.push_back({"resource", std::make_unique<ResourceService>()});
  sets.push_back({"data", std::make_unique<DataService>()});
  sets.push_back({"stream", std::make_unique<StreamService>()});
  return sets;
}

}  // namespace vbq::plugin
