/*
 * Maps the FieldType enum to and from its text names, and converts between the nullable and
 * non-nullable forms of a type. kItemTypes is indexed by the enum's value, with entry 0 used for
 * anything outside 1..30. The nullable and non-nullable conversions rely on each non-nullable type
 * being odd and its nullable twin being the next even value.
 */
#include "frame/field_type.h"

#include <array>

#include "frame/vector.h"

namespace vbq::frame {

namespace {
constexpr std::array<std::string_view, kFieldTypeCount + 1> kItemTypes = {
    "invalid/unsupported type",
    "int8",
    "*int8",
    "int16",
    "*int16",
    "int32",
    "*int32",
    "int64",
    "*int64",
    "uint8",
    "*uint8",
    "uint16",
    "*uint16",
    "uint32",
    "*uint32",
    "uint64",
    "*uint64",
    "float32",
    "*float32",
    "float64",
    "*float64",
    "string",
    "*string",
    "bool",
    "*bool",
    "time.Time",
    "*time.Time",
    "json.RawMessage",
    "*json.RawMessage",
    "enum",
    "*enum",
};

[[noreturn]] void Unsupported(FieldType t) {
  ProgrammingError("unsupported vector ptype: " + std::to_string(static_cast<int>(t)));
}
}  // namespace

// Example: kInt8 (1) is odd, so it becomes 2, kNullableInt8. An even value is already nullable and
// is returned unchanged.
FieldType NullableType(FieldType t) {
  if (!ValidType(t)) Unsupported(t);
  int v = static_cast<int>(t);
  return static_cast<FieldType>(v % 2 == 0 ? v : v + 1);
}

// Example: kNullableTime (26) is even, so it becomes 25, kTime. Odd values are already
// non-nullable.
FieldType NonNullableType(FieldType t) {
  if (!ValidType(t)) Unsupported(t);
  int v = static_cast<int>(t);
  return static_cast<FieldType>(v % 2 == 0 ? v - 1 : v);
}

std::string_view ItemTypeString(FieldType t) { return ValidType(t) ? kItemTypes[static_cast<int>(t)] : kItemTypes[0]; }

std::string FieldTypeString(FieldType t) {
  if (!ValidType(t)) return "invalid/unsupported";
  return "[]" + std::string(ItemTypeString(t));
}

std::pair<FieldType, bool> FieldTypeFromItemTypeString(std::string_view s) {
  // Exact item-type names are tried first, starting at index 1 so the invalid entry can never
  // match. The short aliases are tried only after them.
  for (int i = 1; i <= kFieldTypeCount; ++i) {
    if (kItemTypes[i] == s) return {static_cast<FieldType>(i), true};
  }
  if (s == "int") return {FieldType::kInt64, true};
  if (s == "json") return {FieldType::kJSON, true};
  if (s == "time") return {FieldType::kTime, true};
  if (s == "boolean") return {FieldType::kBool, true};
  if (s == "float" || s == "double") return {FieldType::kFloat64, true};
  return {FieldType::kNullableString, false};
}

Result<FieldType> ParseFieldType(std::string_view s) {
  auto [t, ok] = FieldTypeFromItemTypeString(s);
  if (!ok) return Failf("unknown field type: {}", s);
  return t;
}

// Numeric is tested first and covers every integer and float type, nullable or not. kUnknown and
// out-of-range values yield an empty string.
std::string_view TypeClass(FieldType t) {
  if (Numeric(t)) return "number";
  if (IsString(t)) return "string";
  if (IsBool(t)) return "boolean";
  if (IsTime(t)) return "time";
  if (IsJSON(t)) return "other";
  if (IsEnum(t)) return "enum";
  return "";
}

}  // namespace vbq::frame
