// Small text helpers shared by every layer.
#pragma once

#include <string>
#include <string_view>

namespace vbq {

// A double-quoted, escaped form of s for messages (the %q of message texts):
// printable text as is, \" \\ \n \r \t and friends, other control bytes and
// invalid UTF-8 as \xhh.
std::string Quote(std::string_view s);

// Length of the valid UTF-8 sequence starting at s[i] (1 to 4), or 0 when
// the bytes there are not valid UTF-8 (overlong forms and surrogates
// included).
size_t Utf8SequenceLength(std::string_view s, size_t i);

}  // namespace vbq
