// Prometheus-style metrics for every call the gRPC server handles, recorded
// by a server interceptor:
//
//   grpc_server_started_total, grpc_server_handled_total (+ grpc_code),
//   grpc_server_msg_received_total, grpc_server_msg_sent_total and the
//   grpc_server_handling_seconds histogram (default buckets),
//
// all labelled grpc_type ("unary", "client_stream", "server_stream",
// "bidi_stream"), grpc_service ("pluginv2.Data") and grpc_method
// ("QueryData").
//
//   std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
//   creators.push_back(NewServerMetricsInterceptorFactory());
//   builder.experimental().SetInterceptorCreators(std::move(creators));
#pragma once

#include <grpcpp/support/server_interceptor.h>
#include <grpcpp/support/status.h>

#include <memory>
#include <string>

#include "base/metrics.h"

namespace vbq::plugin {

// Registers the metrics in registry (once; later calls share them) and
// returns a factory that records every call into them.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewServerMetricsInterceptorFactory(
    metrics::Registry& registry = metrics::DefaultRegistry());

// The grpc_code label value of a status code, in the conventional
// spelling of these metrics: "OK", "Unimplemented", "DeadlineExceeded", ...
std::string GrpcCodeName(grpc::StatusCode code);

}  // namespace vbq::plugin
