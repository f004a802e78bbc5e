// Small text helpers shared by every layer.
#pragma once

#include <string>
#include <string_view>

namespace vbq {

// A double-quoted, escaped form of s for messages (the %q of message texts):
// printable text as is, \" \\ \n \r \t and friends, other control bytes and
// invalid UTF-8 as \xhh.
std::string Quote(std::string_view s);

}  // namespace vbq
