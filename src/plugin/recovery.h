// Fault recovery at the gRPC edge: an exception escaping a handler becomes
// gRPC UNKNOWN "panic triggered: <what>", logged with its stack, and the
// server keeps serving.
#pragma once

#include <grpcpp/support/status.h>

#include <exception>
#include <string>
#include <utility>

namespace vbq::plugin {

// Logs the fault and builds the status; called from inside a catch block.
grpc::Status RecoverFromFault(const std::string& what);

// Runs a handler body, turning escaping exceptions into a status.
template <typename Fn>
grpc::Status Guard(Fn&& fn) noexcept {
  try {
    return std::forward<Fn>(fn)();
  } catch (const std::exception& e) {
    return RecoverFromFault(e.what());
  } catch (...) {
    return RecoverFromFault("unknown exception");
  }
}

}  // namespace vbq::plugin
