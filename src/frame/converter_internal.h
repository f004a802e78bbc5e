// Pieces of the converters that the frame builder shares with them.
#pragma once

#include <string>

#include "frame/converter.h"

namespace vbq::frame::detail {

// The function of every built-in converter: the held value, null when
// invalid, a byte holder's byte as text. The frame builder recognises it
// and appends straight from the target instead of calling it.
Result<Value> HeldValue(const ScanValue& v);

// The one-character text whose code point is b, UTF-8 encoded.
inline std::string ByteAsText(uint8_t b) {
  if (b < 0x80) return std::string(1, static_cast<char>(b));
  return std::string{static_cast<char>(0xC0 | (b >> 6)), static_cast<char>(0x80 | (b & 0x3F))};
}

// The dynamic mode's converter for a non-null value.
const FieldConverter& ClassifyDynamic(const ScanValue& v);

}  // namespace vbq::frame::detail
