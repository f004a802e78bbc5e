// The element store of a field. One contiguous buffer per field:
//   - fixed-width kinds: the values back to back (bool as one byte 0/1,
//     time as int64 nanoseconds, enum as uint16);
//   - text and raw JSON: Arrow-style offsets (len + 1) into one byte buffer;
//   - nullable kinds add one validity byte per element (1 = value, 0 = null;
//     a null's slot holds the zero value).
// Encoders read the buffers directly; nothing is allocated per element.
//
// Wrong element kinds and indices out of range are programming errors and
// abort.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/field_type.h"
#include "frame/value.h"

namespace vbq::frame {

// Aborts with a message: the caller broke the store's contract.
[[noreturn]] void ProgrammingError(std::string_view message);

// Bytes per element of the fixed-width kinds; 0 for text and raw JSON.
size_t ElementWidth(FieldType t);

class Vector {
 public:
  // n elements: zero values for non-nullable types, nulls for nullable ones.
  // An unknown type aborts ("unsupported FieldType").
  explicit Vector(FieldType type, size_t n = 0);

  FieldType Type() const { return type_; }
  bool nullable() const { return Nullable(type_); }
  size_t Len() const { return len_; }
  size_t Cap() const;

  // ---- Generic operations (Value in, Value out) ----
  void Append(const Value& v);
  void Insert(size_t i, const Value& v);
  void Set(size_t i, const Value& v);
  // Stores a plain value; a nullable vector makes the element non-null.
  void SetConcrete(size_t i, const Value& v);
  // The element as stored (null for a null element).
  Value At(size_t i) const;
  // An independent copy of the element (the same as At: values are copies).
  Value CopyAt(size_t i) const { return At(i); }
  // (value, true), or (zero value of the kind, false) for a null.
  std::pair<Value, bool> ConcreteAt(size_t i) const;
  bool NilAt(size_t i) const;
  void Delete(size_t i);
  void Extend(size_t n);
  void Grow(long n);
  void Clear();

  // ---- Typed access for hot paths ----

  // The fixed-width buffer seen as P (sizeof(P) must be the element width).
  template <typename P>
  std::span<const P> Fixed() const {
    CheckWidth(sizeof(P));
    return {reinterpret_cast<const P*>(fixed_.data()), len_};
  }
  template <typename P>
  std::span<P> MutableFixed() {
    CheckWidth(sizeof(P));
    return {reinterpret_cast<P*>(fixed_.data()), len_};
  }
  // Mutable access to a fixed-width element in place.
  template <typename P>
  P* PointerAt(size_t i) {
    CheckIndex(i);
    return &MutableFixed<P>()[i];
  }
  template <typename P>
  void AppendFixed(P v) {
    CheckWidth(sizeof(P));
    size_t at = fixed_.size();
    fixed_.resize(at + sizeof(P));
    std::memcpy(fixed_.data() + at, &v, sizeof(P));
    if (nullable()) valid_.push_back(1);
    ++len_;
  }
  // Text and raw JSON.
  void AppendBytes(std::string_view s);
  std::string_view BytesAt(size_t i) const;
  std::span<const int64_t> Offsets() const { return offsets_; }
  std::string_view Data() const { return bytes_; }

  void AppendNull();

  // ---- Bulk appends for columnar sources ----
  // Opens n elements at the end, zero values and all valid, and returns
  // their value slots (sizeof(P) must be the element width); *valid gets
  // their validity bytes (empty for non-nullable vectors) to mark nulls in.
  template <typename P>
  std::span<P> AppendFixedN(size_t n, std::span<uint8_t>* valid) {
    CheckWidth(sizeof(P));
    const size_t at = fixed_.size();
    ReserveMore(n);
    fixed_.resize(at + n * sizeof(P));
    *valid = OpenValid(n);
    return {reinterpret_cast<P*>(fixed_.data() + at), n};
  }
  // Appends the n texts bytes[offsets[i], offsets[i + 1]) (offsets: n + 1
  // ascending positions, offsets[n] <= bytes.size()); bytes is taken over
  // rather than copied when it is exactly the texts and the vector holds
  // none yet, nor room reserved for them. Returns their validity bytes, as
  // AppendFixedN.
  std::span<uint8_t> AppendTexts(std::string&& bytes, std::span<const uint64_t> offsets);
  // Room for n bytes of text in all (text and raw JSON vectors).
  void ReserveBytes(size_t n);

  // Validity bytes (1 = value); empty for non-nullable vectors.
  std::span<const uint8_t> Validity() const { return valid_; }
  void SetNull(size_t i);
  size_t NullCount() const;

 private:
  bool IsBytes() const { return ElementWidth(type_) == 0; }
  void CheckIndex(size_t i) const;
  void CheckWidth(size_t width) const;
  // Writes v (of the vector's kind) into slot i without touching validity.
  void Store(size_t i, const Value& v);
  // Opens a zeroed slot (empty text) at i, shifting later elements.
  void OpenSlot(size_t i);
  void ReplaceBytes(size_t i, std::string_view s);
  // Room for n more elements, at least doubling the capacity when short.
  void ReserveMore(size_t n);
  // Counts n more elements and opens their validity bytes (all 1).
  std::span<uint8_t> OpenValid(size_t n);

  FieldType type_;
  size_t len_ = 0;
  std::vector<uint8_t> fixed_;
  std::vector<int64_t> offsets_;
  std::string bytes_;
  std::vector<uint8_t> valid_;
};

}  // namespace vbq::frame
