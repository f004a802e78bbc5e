#include "plugin/recovery.h"

#define BACKWARD_HAS_DW 1
#include <backward.hpp>

#include <sstream>

#include "base/logger.h"

namespace vbq::plugin {

namespace {
// Called inside the catch block: the handler's frames are gone, but the
// trace still shows which call was running.
std::string StackText() {
  backward::StackTrace trace;
  trace.load_here(48);
  trace.skip_n_firsts(2);
  backward::Printer printer;
  printer.color_mode = backward::ColorMode::never;
  printer.snippet = false;
  printer.address = true;
  std::ostringstream out;
  printer.print(trace, out);
  return out.str();
}
}  // namespace

grpc::Status RecoverFromFault(const std::string& what) {
  log::Default().Error("panic triggered", {"error", what, "stack", StackText()});
  return grpc::Status(grpc::StatusCode::UNKNOWN, "panic triggered: " + what);
}

}  // namespace vbq::plugin
