// The current call stack as text (file:line where debug information has it),
// for crash logs.
#pragma once

#include <string>

namespace vbq {

// skip: innermost frames to leave out besides this function's own.
std::string StackText(int skip = 0);

}  // namespace vbq
