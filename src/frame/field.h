// A named, typed column: one element store plus optional labels and config.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "frame/labels.h"
#include "frame/meta.h"
#include "frame/vector.h"

namespace vbq::frame {

class Field {
 public:
  Field(std::string name, std::optional<Labels> labels, Vector vector)
      : name(std::move(name)), labels(std::move(labels)), vector_(std::move(vector)) {}

  std::string name;
  std::optional<Labels> labels;  // absent and present-but-empty differ
  std::optional<FieldConfig> config;

  const Vector& vector() const { return vector_; }
  Vector& vector() { return vector_; }

  FieldType Type() const { return vector_.Type(); }
  bool IsNullable() const { return Nullable(vector_.Type()); }
  size_t Len() const { return vector_.Len(); }
  size_t Capacity() const { return vector_.Cap(); }

  void Set(size_t i, const Value& v) { vector_.Set(i, v); }
  void SetConcrete(size_t i, const Value& v) { vector_.SetConcrete(i, v); }
  void Append(const Value& v) { vector_.Append(v); }
  void Extend(size_t n) { vector_.Extend(n); }
  void Grow(long n) { vector_.Grow(n); }
  void Insert(size_t i, const Value& v) { vector_.Insert(i, v); }
  void Delete(size_t i) { vector_.Delete(i); }
  Value At(size_t i) const { return vector_.At(i); }
  bool NilAt(size_t i) const { return vector_.NilAt(i); }
  Value CopyAt(size_t i) const { return vector_.CopyAt(i); }
  std::pair<Value, bool> ConcreteAt(size_t i) const { return vector_.ConcreteAt(i); }

  Field& SetConfig(FieldConfig c) {
    config = std::move(c);
    return *this;
  }
  // Appends copies of every element of other (nothing when absent or empty).
  void AppendAll(const Field* other);

  // The element as a float: numbers converted, text parsed, bool 1/0, time
  // as whole milliseconds; nulls give NaN (bool null gives 0); raw JSON and
  // enum fail with "unsupported field type FieldType".
  Result<double> FloatAt(size_t i) const;
  // nullopt for a null element of a nullable field.
  Result<std::optional<double>> NullableFloatAt(size_t i) const;

 private:
  Vector vector_;
};

// A field from a name, optional labels and values of one element kind
// (T plain, or std::optional<T> for the nullable twin). The values are copied.
template <typename T>
Field NewField(std::string name, std::optional<Labels> labels, const std::vector<T>& values) {
  constexpr FieldType type = ElementFieldType<T>();
  static_assert(type != FieldType::kUnknown, "field specified with unsupported element type");
  Vector v(type);
  v.Grow(static_cast<long>(values.size()));
  for (const T& e : values) v.Append(Value(e));
  return Field(std::move(name), std::move(labels), std::move(v));
}

// n zero values (nulls for nullable types), unnamed, no labels.
Field NewFieldFromFieldType(FieldType type, size_t n);

}  // namespace vbq::frame
