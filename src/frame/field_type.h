// The closed set of field types: 30 element kinds, each non-nullable type
// (odd value) followed by its nullable twin (the next even value).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace vbq::frame {

enum class FieldType : uint8_t {
  kUnknown = 0,
  kInt8 = 1,
  kNullableInt8,
  kInt16,
  kNullableInt16,
  kInt32,
  kNullableInt32,
  kInt64,
  kNullableInt64,
  kUint8,
  kNullableUint8,
  kUint16,
  kNullableUint16,
  kUint32,
  kNullableUint32,
  kUint64,
  kNullableUint64,
  kFloat32,
  kNullableFloat32,
  kFloat64,
  kNullableFloat64,
  kString,
  kNullableString,
  kBool,
  kNullableBool,
  kTime,
  kNullableTime,
  kJSON,
  kNullableJSON,
  kEnum,
  kNullableEnum,
};

inline constexpr int kFieldTypeCount = 30;

constexpr bool ValidType(FieldType t) { return static_cast<int>(t) >= 1 && static_cast<int>(t) <= kFieldTypeCount; }
constexpr bool Nullable(FieldType t) { return ValidType(t) && static_cast<int>(t) % 2 == 0; }
constexpr bool Numeric(FieldType t) { return static_cast<int>(t) >= 1 && static_cast<int>(t) <= 20; }
constexpr bool IsTime(FieldType t) { return t == FieldType::kTime || t == FieldType::kNullableTime; }
constexpr bool IsJSON(FieldType t) { return t == FieldType::kJSON || t == FieldType::kNullableJSON; }
constexpr bool IsString(FieldType t) { return t == FieldType::kString || t == FieldType::kNullableString; }
constexpr bool IsBool(FieldType t) { return t == FieldType::kBool || t == FieldType::kNullableBool; }
constexpr bool IsEnum(FieldType t) { return t == FieldType::kEnum || t == FieldType::kNullableEnum; }
constexpr bool IsFloat(FieldType t) { return static_cast<int>(t) >= 17 && static_cast<int>(t) <= 20; }

// Both abort for types outside 1..30 ("unsupported vector ptype: ...").
FieldType NullableType(FieldType t);
FieldType NonNullableType(FieldType t);

// "int64", "*int64", ...; "invalid/unsupported type" outside 1..30.
std::string_view ItemTypeString(FieldType t);
// "[]int64", ...; "invalid/unsupported" for 0.
std::string FieldTypeString(FieldType t);
// The item-type strings and the aliases int, json, time, boolean, float,
// double; (kNullableString, false) for anything else.
std::pair<FieldType, bool> FieldTypeFromItemTypeString(std::string_view s);
// Reading a type from JSON text: fails with "unknown field type: %s".
Result<FieldType> ParseFieldType(std::string_view s);

// The class both encoders write: "number", "string", "boolean", "time",
// "other", "enum".
std::string_view TypeClass(FieldType t);

}  // namespace vbq::frame
