// Element kinds of fields, and Value: one element of any kind, or null, for
// the generic (row-wise, slow) operations. Hot paths use the typed
// accessors of Vector instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "frame/field_type.h"

namespace vbq::frame {

// An instant with nanosecond resolution: nanoseconds since
// 1970-01-01T00:00:00Z (negative before). Zones play no part in encodings.
struct Time {
  int64_t unix_nanos = 0;
  bool operator==(const Time&) const = default;
  auto operator<=>(const Time&) const = default;
};

// The bytes of one JSON value, stored unchanged.
struct RawJSON {
  std::string bytes;
  bool operator==(const RawJSON&) const = default;
};

// An index into the field's enum texts.
struct EnumItemIndex {
  uint16_t index = 0;
  bool operator==(const EnumItemIndex&) const = default;
};

// The non-nullable field type of an element kind (kUnknown for others).
template <typename T>
constexpr FieldType KindType() {
  if constexpr (std::is_same_v<T, int8_t>)
    return FieldType::kInt8;
  else if constexpr (std::is_same_v<T, int16_t>)
    return FieldType::kInt16;
  else if constexpr (std::is_same_v<T, int32_t>)
    return FieldType::kInt32;
  else if constexpr (std::is_same_v<T, int64_t>)
    return FieldType::kInt64;
  else if constexpr (std::is_same_v<T, uint8_t>)
    return FieldType::kUint8;
  else if constexpr (std::is_same_v<T, uint16_t>)
    return FieldType::kUint16;
  else if constexpr (std::is_same_v<T, uint32_t>)
    return FieldType::kUint32;
  else if constexpr (std::is_same_v<T, uint64_t>)
    return FieldType::kUint64;
  else if constexpr (std::is_same_v<T, float>)
    return FieldType::kFloat32;
  else if constexpr (std::is_same_v<T, double>)
    return FieldType::kFloat64;
  else if constexpr (std::is_same_v<T, std::string>)
    return FieldType::kString;
  else if constexpr (std::is_same_v<T, bool>)
    return FieldType::kBool;
  else if constexpr (std::is_same_v<T, Time>)
    return FieldType::kTime;
  else if constexpr (std::is_same_v<T, RawJSON>)
    return FieldType::kJSON;
  else if constexpr (std::is_same_v<T, EnumItemIndex>)
    return FieldType::kEnum;
  else
    return FieldType::kUnknown;
}

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The field type of a sequence element: T is a plain kind, optional<T> its
// nullable twin; kUnknown for anything else.
template <typename T>
constexpr FieldType ElementFieldType() {
  if constexpr (IsOptional<T>::value) {
    constexpr FieldType base = KindType<typename T::value_type>();
    return base == FieldType::kUnknown ? base : static_cast<FieldType>(static_cast<int>(base) + 1);
  } else {
    return KindType<T>();
  }
}

class Value {
 public:
  using Variant = std::variant<std::monostate, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t,
                               float, double, std::string, bool, Time, RawJSON, EnumItemIndex>;

  Value() = default;  // null
  template <typename T>
    requires(KindType<std::decay_t<T>>() != FieldType::kUnknown)
  Value(T&& v) : v_(std::forward<T>(v)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  // A nullable value: null when empty.
  template <typename T>
  Value(const std::optional<T>& v) {
    if (v) v_ = *v;
  }
  static Value Null() { return Value(); }

  bool IsNull() const { return v_.index() == 0; }
  // The non-nullable field type of the held kind; kUnknown when null.
  FieldType Kind() const;

  template <typename T>
  const T* GetIf() const {
    return std::get_if<T>(&v_);
  }
  template <typename T>
  const T& Get() const {
    return std::get<T>(v_);
  }
  const Variant& variant() const { return v_; }

  bool operator==(const Value&) const = default;

 private:
  Variant v_;
};

// The non-nullable field type of a single value's kind; 0 for null.
inline FieldType FieldTypeFor(const Value& v) { return v.Kind(); }

}  // namespace vbq::frame
