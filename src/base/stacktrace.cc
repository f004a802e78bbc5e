/*
 * Renders the current stack as plain text with backward: addresses shown, colour and source
 * snippets off, innermost frames dropped.
 */
#include "base/stacktrace.h"

#define BACKWARD_HAS_DW 1
#include <backward.hpp>
#include <sstream>

namespace vbq {

std::string StackText(int skip) {
  backward::StackTrace trace;
  trace.load_here(48 + skip);
  trace.skip_n_firsts(2 + skip);
  backward::Printer printer;
  printer.color_mode = backward::ColorMode::never;
  printer.snippet = false;
  printer.address = true;
  std::ostringstream out;
  printer.print(trace, out);
  return out.str();
}

}  // namespace vbq
