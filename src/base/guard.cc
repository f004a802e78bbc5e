#include "base/guard.h"

#include <string>

#include "base/logger.h"

namespace vbq {

void LogThreadFailure(std::string_view what, const std::exception_ptr& thrown) noexcept {
  try {
    std::string text = "unknown exception";
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
    }
    log::Default().Error(std::string(what) + " failed", {"error", text});
  } catch (...) {
    // Logging itself failed (no memory): nothing more can be said.
  }
}

}  // namespace vbq
