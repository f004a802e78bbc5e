// The host-protocol (pluginv2) services: adapters that convert messages
// into the request model, call the handler, and convert the answers back.
#pragma once

#include <grpcpp/impl/service_type.h>
#include <grpcpp/support/byte_buffer.h>

#include <memory>
#include <string>
#include <vector>

#include "backend.grpc.pb.h"
#include "model/model.h"

namespace vbq::plugin {

// Which operations the handler serves; adapters answer the others the way
// the host expects from a data source without them.
struct HandlerSet {
  model::Handler* handler = nullptr;
  bool check_health = false;
  bool call_resource = false;
  bool query_data = false;
  bool query_chunked_data = false;
  bool stream = false;
};

// The data service, registered by hand rather than through the generated
// base: QueryData takes and answers raw bytes, so a large answer goes out
// as slices that reference the encoded frames instead of being serialized
// into a second copy.
class DataService : public grpc::Service {
 public:
  explicit DataService(HandlerSet h);
  // req holds a QueryDataRequest; resp gets the QueryDataResponse's bytes.
  virtual grpc::Status QueryData(grpc::ServerContext* ctx, const grpc::ByteBuffer* req, grpc::ByteBuffer* resp);
  virtual grpc::Status QueryChunkedData(grpc::ServerContext* ctx, const pluginv2::QueryChunkedDataRequest* req,
                                        grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* writer);

 private:
  HandlerSet h_;
};

class DiagnosticsService : public pluginv2::Diagnostics::Service {
 public:
  explicit DiagnosticsService(HandlerSet h) : h_(h) {}
  grpc::Status CheckHealth(grpc::ServerContext* ctx, const pluginv2::CheckHealthRequest* req,
                           pluginv2::CheckHealthResponse* resp) override;
  // Every metric family of the process-wide registry, as Prometheus text.
  grpc::Status CollectMetrics(grpc::ServerContext* ctx, const pluginv2::CollectMetricsRequest* req,
                              pluginv2::CollectMetricsResponse* resp) override;

 private:
  HandlerSet h_;
};

class ResourceService : public pluginv2::Resource::Service {
 public:
  explicit ResourceService(HandlerSet h) : h_(h) {}
  grpc::Status CallResource(grpc::ServerContext* ctx, const pluginv2::CallResourceRequest* req,
                            grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) override;

 private:
  HandlerSet h_;
};

class StreamService : public pluginv2::Stream::Service {
 public:
  explicit StreamService(HandlerSet h) : h_(h) {}
  grpc::Status SubscribeStream(grpc::ServerContext* ctx, const pluginv2::SubscribeStreamRequest* req,
                               pluginv2::SubscribeStreamResponse* resp) override;
  grpc::Status RunStream(grpc::ServerContext* ctx, const pluginv2::RunStreamRequest* req,
                         grpc::ServerWriter<pluginv2::StreamPacket>* writer) override;
  grpc::Status PublishStream(grpc::ServerContext* ctx, const pluginv2::PublishStreamRequest* req,
                             pluginv2::PublishStreamResponse* resp) override;

 private:
  HandlerSet h_;
};

// A named set of host-protocol services, registered under its set name.
struct ServiceSet {
  std::string name;  // "diagnostics", "resource", "data", "stream"
  std::unique_ptr<grpc::Service> service;
};

// Diagnostics always; the others when the handler serves them.
std::vector<ServiceSet> ServiceSetsFor(HandlerSet h);

}  // namespace vbq::plugin
