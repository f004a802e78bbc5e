// Small text helpers shared by every layer.
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vbq {

// A double-quoted, escaped form of s for messages (the %q of message texts):
// printable text as is, \" \\ \n \r \t and friends, other control bytes and
// invalid UTF-8 as \xhh.
std::string Quote(std::string_view s);

// s with every byte but the unreserved ones (ASCII letters, digits, "-",
// "_", ".", "~") and those in keep written as %XX (upper-case hex).
std::string PercentEncode(std::string_view s, std::string_view keep = {});

// The whole of s as a base-10 integer: a leading "-" is taken, a "+",
// spaces or anything after the digits are not. False when s is not such a
// number or is out of T's range; out is then unchanged. Allocates nothing,
// for parsers where a failed attempt is an ordinary outcome.
template <std::integral T>
bool TryParseInt(std::string_view s, T* out) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return false;
  *out = v;
  return true;
}

// As TryParseInt, failing with "parsing \"s\": invalid syntax" or
// "parsing \"s\": value out of range".
template <std::integral T>
Result<T> ParseInt(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return Failf("parsing {}: value out of range", Quote(s));
  if (ec != std::errc() || end != s.data() + s.size()) return Failf("parsing {}: invalid syntax", Quote(s));
  return v;
}

// The boolean spellings the host uses: 1 t T TRUE true True, 0 f F FALSE
// false False. Fails with "strconv.ParseBool: parsing \"s\": invalid syntax".
Result<bool> ParseBool(std::string_view s);

// Length of the valid UTF-8 sequence starting at s[i] (1 to 4), or 0 when
// the bytes there are not valid UTF-8 (overlong forms and surrogates
// included).
size_t Utf8SequenceLength(std::string_view s, size_t i);

}  // namespace vbq
