/*
 * Logs a caught fault with the current stack and turns it into the UNKNOWN status that Guard
 * returns.
 */
#include "plugin/recovery.h"

#include "base/logger.h"
#include "base/stacktrace.h"

namespace vbq::plugin {

grpc::Status RecoverFromFault(const std::string& what) {
  log::Default().Error("panic triggered", {"error", what, "stack", StackText()});
  return grpc::Status(grpc::StatusCode::UNKNOWN, "panic triggered: " + what);
}

}  // namespace vbq::plugin
