// The host-protocol (pluginv2) services. Methods without a handler answer
// UNIMPLEMENTED "unimplemented", as the host expects from a data source that
// does not offer them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backend.grpc.pb.h"

namespace vbq::plugin {

class DataService : public pluginv2::Data::Service {
 public:
  grpc::Status QueryData(grpc::ServerContext* ctx, const pluginv2::QueryDataRequest* req,
                         pluginv2::QueryDataResponse* resp) override;
  grpc::Status QueryChunkedData(grpc::ServerContext* ctx, const pluginv2::QueryChunkedDataRequest* req,
                                grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* writer) override;
};

class DiagnosticsService : public pluginv2::Diagnostics::Service {
 public:
  grpc::Status CheckHealth(grpc::ServerContext* ctx, const pluginv2::CheckHealthRequest* req,
                           pluginv2::CheckHealthResponse* resp) override;
  // Every metric family of the process-wide registry, as Prometheus text.
  grpc::Status CollectMetrics(grpc::ServerContext* ctx, const pluginv2::CollectMetricsRequest* req,
                              pluginv2::CollectMetricsResponse* resp) override;
};

class ResourceService : public pluginv2::Resource::Service {
 public:
  grpc::Status CallResource(grpc::ServerContext* ctx, const pluginv2::CallResourceRequest* req,
                            grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) override;
};

class StreamService : public pluginv2::Stream::Service {
 public:
  grpc::Status SubscribeStream(grpc::ServerContext* ctx, const pluginv2::SubscribeStreamRequest* req,
                               pluginv2::SubscribeStreamResponse* resp) override;
  grpc::Status RunStream(grpc::ServerContext* ctx, const pluginv2::RunStreamRequest* req,
                         grpc::ServerWriter<pluginv2::StreamPacket>* writer) override;
  grpc::Status PublishStream(grpc::ServerContext* ctx, const pluginv2::PublishStreamRequest* req,
                             pluginv2::PublishStreamResponse* resp) override;
};

// A named set of host-protocol services, registered under its set name.
struct ServiceSet {
  std::string name;  // "diagnostics", "resource", "data", "stream", ...
  std::unique_ptr<grpc::Service> service;
};

// The sets this plugin serves: diagnostics, resource, data and stream.
std::vector<ServiceSet> DefaultServiceSets();

}  // namespace vbq::plugin
