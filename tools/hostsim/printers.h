// Readable renderings of the plugin's answers, one function per answer kind.
#pragma once

#include <grpcpp/support/status.h>

#include <string>
#include <string_view>
#include <vector>

#include "backend.pb.h"
#include "grpc/health/v1/health.pb.h"
#include "plugin_process.h"

namespace hostsim {

void PrintHandshake(const Handshake& handshake);
void PrintHealth(const grpc::health::v1::HealthCheckResponse& response);
void PrintCheckHealth(const pluginv2::CheckHealthResponse& response);
void PrintMetrics(const pluginv2::CollectMetricsResponse& response);
void PrintQueryData(const pluginv2::QueryDataResponse& response);
// The frames of one query's answer.
void PrintFrames(const pluginv2::DataResponse& response);
void PrintResource(std::string_view method, std::string_view path,
                   const std::vector<pluginv2::CallResourceResponse>& responses);
void PrintRpcError(std::string_view action, const grpc::Status& status);

std::string_view StatusCodeName(grpc::StatusCode code);

}  // namespace hostsim
