/*
 * Implements the health, controller and broker gRPC services that the host's plugin client calls
 * beside the main protocol. The health service keeps a mutex-guarded map from service name to
 * serving status. Check and Watch read it through StatusOf, List reads it under the same lock, and
 * Watch polls it every 100 ms to stream changes. Every handler runs its body inside Guard.
 */
#include "plugin/companion.h"

#include <chrono>
#include <thread>

#include "plugin/recovery.h"

namespace vbq::plugin {

using grpc::health::v1::HealthCheckResponse;

HealthService::HealthService() {
  // The empty name stands for the server as a whole in the gRPC health protocol.
  statuses_[""] = HealthCheckResponse::SERVING;
  statuses_["plugin"] = HealthCheckResponse::SERVING;
}

void HealthService::SetStatus(const std::string& service, ServingStatus status) {
  std::lock_guard lock(mu_);
  statuses_[service] = status;
}

// Looks the name up under the lock and reports through known whether it exists. Unknown names
// yield SERVICE_UNKNOWN.
HealthService::ServingStatus HealthService::StatusOf(const std::string& service, bool* known) {
  std::lock_guard lock(mu_);
  auto it = statuses_.find(service);
  *known = it != statuses_.end();
  return *known ? it->second : HealthCheckResponse::SERVICE_UNKNOWN;
}

grpc::Status HealthService::Check(grpc::ServerContext*, const grpc::health::v1::HealthCheckRequest* req,
                                  grpc::health::v1::HealthCheckResponse* resp) {
  return Guard([&] {
    bool known = false;
    ServingStatus status = StatusOf(req->service(), &known);
    // Check answers NOT_FOUND for an unknown service, whereas Watch streams SERVICE_UNKNOWN for it
    // instead.
    if (!known) return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service");
    resp->set_status(status);
    return grpc::Status::OK;
  });
}

grpc::Status HealthService::List(grpc::ServerContext*, const grpc::health::v1::HealthListRequest*,
                                 grpc::health::v1::HealthListResponse* resp) {
  return Guard([&] {
    std::lock_guard lock(mu_);
    for (const auto& [name, status] : statuses_) (*resp->mutable_statuses())[name].set_status(status);
    return grpc::Status::OK;
  });
}

grpc::Status HealthService::Watch(grpc::ServerContext* ctx, const grpc::health::v1::HealthCheckRequest* req,
                                  grpc::ServerWriter<grpc::health::v1::HealthCheckResponse>* writer) {
  return Guard([&] {
    bool known = false;
    // An unknown service is still watched, so a later SetStatus for that name is streamed as a
    // change.
    ServingStatus last = StatusOf(req->service(), &known);
    HealthCheckResponse resp;
    resp.set_status(last);
    // A failed write means the stream is gone, and returning OK ends the call.
    if (!writer->Write(resp)) return grpc::Status::OK;
    // Statuses change rarely; a short poll keeps this simple and ends
    // promptly when the caller goes away or the server stops.
    while (!ctx->IsCancelled()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ServingStatus now = StatusOf(req->service(), &known);
      // Only changes are sent. A status that flips and flips back within one 100 ms poll is never
      // seen.
      if (now != last) {
        last = now;
        resp.set_status(now);
        if (!writer->Write(resp)) break;
      }
    }
    return grpc::Status::OK;
  });
}

grpc::Status ControllerService::Shutdown(grpc::ServerContext*, const ::plugin::Empty*, ::plugin::Empty*) {
  return Guard([&] {
    // The callback runs on this handler's thread before the empty reply goes back.
    shutdown_();
    return grpc::Status::OK;
  });
}

grpc::Status BrokerService::StartStream(grpc::ServerContext*,
                                        grpc::ServerReaderWriter<::plugin::ConnInfo, ::plugin::ConnInfo>* stream) {
  return Guard([&] {
    ::plugin::ConnInfo in;
    while (stream->Read(&in)) {
      // Messages that are not knocks, or knocks with knock false, get no answer.
      if (!in.has_knock() || !in.knock().knock()) continue;
      ::plugin::ConnInfo reply;
      reply.set_service_id(in.service_id());
      reply.mutable_knock()->set_knock(true);
      // The reply echoes the service id with ack false and an error text. For example, service 3
      // gets "no sub-connection is offered for service 3".
      reply.mutable_knock()->set_ack(false);
      reply.mutable_knock()->set_error("no sub-connection is offered for service " + std::to_string(in.service_id()));
      if (!stream->Write(reply)) break;
    }
    return grpc::Status::OK;
  });
}

}  // namespace vbq::plugin
