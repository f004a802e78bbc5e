// The request Context of a gRPC call: cancelled when the caller goes away,
// bounded by the caller's deadline, and carrying the call's metadata.
#pragma once

#include <grpcpp/server_context.h>

#include <map>
#include <memory>
#include <string>

#include "base/context.h"

namespace vbq::model {

// Request metadata of the call (names in lower case, several values each).
using GrpcMetadata = std::multimap<std::string, std::string>;
const GrpcMetadata* IncomingMetadata(const Context& ctx);

class CallContext {
 public:
  explicit CallContext(grpc::ServerContext* server_ctx);
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;
  ~CallContext();

  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
  uint64_t watch_id_ = 0;
};

}  // namespace vbq::model
