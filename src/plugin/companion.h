// Services the host's plugin client expects beside the host protocol:
// health, controller (shutdown) and connection broker.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "grpc/health/v1/health.grpc.pb.h"
#include "plugin/broker.grpc.pb.h"
#include "plugin/controller.grpc.pb.h"

namespace vbq::plugin {

// Thread-safe: every method may be called concurrently.
class HealthService final : public grpc::health::v1::Health::Service {
 public:
  using ServingStatus = grpc::health::v1::HealthCheckResponse::ServingStatus;

  // "" and "plugin" start SERVING.
  HealthService();
  void SetStatus(const std::string& service, ServingStatus status);

  grpc::Status Check(grpc::ServerContext* ctx, const grpc::health::v1::HealthCheckRequest* req,
                     grpc::health::v1::HealthCheckResponse* resp) override;
  grpc::Status List(grpc::ServerContext* ctx, const grpc::health::v1::HealthListRequest* req,
                    grpc::health::v1::HealthListResponse* resp) override;
  grpc::Status Watch(grpc::ServerContext* ctx, const grpc::health::v1::HealthCheckRequest* req,
                     grpc::ServerWriter<grpc::health::v1::HealthCheckResponse>* writer) override;

 private:
  ServingStatus StatusOf(const std::string& service, bool* known);

  std::mutex mu_;  // guards statuses_
  std::map<std::string, ServingStatus> statuses_;
};

// Shutdown asks the serving loop to stop the server at once.
class ControllerService final : public ::plugin::GRPCController::Service {
 public:
  explicit ControllerService(std::function<void()> shutdown) : shutdown_(std::move(shutdown)) {}
  grpc::Status Shutdown(grpc::ServerContext* ctx, const ::plugin::Empty* req, ::plugin::Empty* resp) override;

 private:
  std::function<void()> shutdown_;
};

// This plugin opens no sub-connections: the broker answers every knock with
// a refusal and otherwise just keeps the stream open.
class BrokerService final : public ::plugin::GRPCBroker::Service {
 public:
  grpc::Status StartStream(grpc::ServerContext* ctx,
                           grpc::ServerReaderWriter<::plugin::ConnInfo, ::plugin::ConnInfo>* stream) override;
};

}  // namespace vbq::plugin
