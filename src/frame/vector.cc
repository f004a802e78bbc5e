/*
 * Implements Vector, which keeps a field's elements in one of two layouts chosen by ElementWidth:
 * back-to-back fixed-width slots in one byte buffer, or texts in one byte buffer indexed by len +
 * 1 offsets. Nullable types add one validity byte per element. Generic Value calls convert through
 * Store and ConcreteAt. Structural edits go through OpenSlot, ReplaceBytes, Extend and Delete,
 * which keep len_, the offsets and the validity bytes in step. Bulk appends reserve room with
 * ReserveMore, write straight into the buffers and count the new elements through OpenValid.
 */
#include "frame/vector.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/memory.h"

namespace vbq::frame {

// The message is printed with an explicit length because a string_view need not end in a zero
// byte; abort then ends the process, so callers never see a return.
void ProgrammingError(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

// A width of 0 marks the text-like kinds, which IsBytes uses to choose the offsets layout. A
// nullable type has the same width as its non-nullable base.
size_t ElementWidth(FieldType t) {
  switch (NonNullableType(t)) {
    case FieldType::kInt8:
    case FieldType::kUint8:
    case FieldType::kBool:
      return 1;
    case FieldType::kInt16:
    case FieldType::kUint16:
    case FieldType::kEnum:
      return 2;
    case FieldType::kInt32:
    case FieldType::kUint32:
    case FieldType::kFloat32:
      return 4;
    case FieldType::kInt64:
    case FieldType::kUint64:
    case FieldType::kFloat64:
    case FieldType::kTime:
      return 8;
    default:
      return 0;
  }
}

// A null Value holds monostate and reports kUnknown, which never equals a vector's base type, so
// Store rejects it.
FieldType Value::Kind() const {
  return std::visit(
      [](const auto& v) -> FieldType {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return FieldType::kUnknown;
        } else {
          return KindType<T>();
        }
      },
      v_);
}

namespace {

// Calls fn with a zero value of the physical storage type of a fixed-width
// base type, for typed memcpy.
template <typename Fn>
void WithPhysical(FieldType base, Fn&& fn) {
  // Logical kinds share a storage type: time is stored as int64 nanoseconds, enum as uint16, and
  // bool as one byte.
  switch (base) {
    case FieldType::kInt8:
      return fn(int8_t{});
    case FieldType::kInt16:
      return fn(int16_t{});
    case FieldType::kInt32:
      return fn(int32_t{});
    case FieldType::kInt64:
    case FieldType::kTime:
      return fn(int64_t{});
    case FieldType::kUint8:
    case FieldType::kBool:
      return fn(uint8_t{});
    case FieldType::kUint16:
    case FieldType::kEnum:
      return fn(uint16_t{});
    case FieldType::kUint32:
      return fn(uint32_t{});
    case FieldType::kUint64:
      return fn(uint64_t{});
    case FieldType::kFloat32:
      return fn(float{});
    case FieldType::kFloat64:
      return fn(double{});
    default:
      ProgrammingError("unsupported FieldType");
  }
}

}  // namespace

// Checks the type before anything else, since ElementWidth returns 0 for unknown types and would
// otherwise choose the text layout. The single leading offset 0 sets up the rule that text vectors
// hold len + 1 offsets.
Vector::Vector(FieldType type, size_t n) : type_(type) {
  if (!ValidType(type)) ProgrammingError("unsupported FieldType");
  if (IsBytes()) offsets_.push_back(0);
  Extend(n);
}

// For fixed widths the byte capacity is divided by the width; 64 bytes of capacity on an int32
// vector gives 16. For text, one offset belongs to no element.
size_t Vector::Cap() const {
  if (IsBytes()) return offsets_.capacity() - 1;
  return fixed_.capacity() / ElementWidth(type_);
}

void Vector::CheckIndex(size_t i) const {
  if (i >= len_) ProgrammingError(fmt::format("index out of range [{}] with length {}", i, len_));
}

// Rejects text vectors and any view whose size differs from the slot width, such as an int32 view
// of an int64 vector.
void Vector::CheckWidth(size_t width) const {
  if (IsBytes() || width != ElementWidth(type_)) {
    ProgrammingError(fmt::format("fixed-width access of {} bytes on a {} vector", width, FieldTypeString(type_)));
  }
}

// The kind check compares against the base type, so a nullable int32 vector accepts a plain int32
// Value. Validity is left to the caller.
void Vector::Store(size_t i, const Value& v) {
  FieldType base = NonNullableType(type_);
  if (v.Kind() != base) {
    ProgrammingError(
        fmt::format("value of kind {} given to a {} vector", ItemTypeString(v.Kind()), FieldTypeString(type_)));
  }
  if (IsBytes()) {
    ReplaceBytes(i, base == FieldType::kString ? std::string_view(v.Get<std::string>())
                                               : std::string_view(v.Get<RawJSON>().bytes));
    return;
  }
  // Valid only for i < len_. Set checks this through CheckIndex, and Insert has just opened the
  // slot.
  uint8_t* slot = fixed_.data() + i * ElementWidth(type_);
  switch (base) {
    case FieldType::kBool: {
      uint8_t b = v.Get<bool>() ? 1 : 0;
      std::memcpy(slot, &b, 1);
      return;
    }
    case FieldType::kTime:
      std::memcpy(slot, &v.Get<Time>().unix_nanos, 8);
      return;
    case FieldType::kEnum:
      std::memcpy(slot, &v.Get<EnumItemIndex>().index, 2);
      return;
    default:
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            // Only arithmetic kinds reach here, and the kind check above guarantees that sizeof(T)
            // equals the slot width.
            if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) std::memcpy(slot, &x, sizeof(T));
          },
          v.variant());
  }
}

// Later offsets shift by the change in length. For example, offsets {0,3,5} with element 0 "abc"
// replaced by "xy" gives delta -1 and offsets {0,2,4}.
void Vector::ReplaceBytes(size_t i, std::string_view s) {
  int64_t begin = offsets_[i], end = offsets_[i + 1];
  int64_t delta = static_cast<int64_t>(s.size()) - (end - begin);
  bytes_.replace(static_cast<size_t>(begin), static_cast<size_t>(end - begin), s);
  if (delta != 0) {
    for (size_t k = i + 1; k < offsets_.size(); ++k) offsets_[k] += delta;
  }
}

// A copied offset gives an empty text, and inserted zero bytes give a zero value. Validity 0 makes
// a nullable element null until it is marked valid.
void Vector::OpenSlot(size_t i) {
  if (IsBytes()) {
    offsets_.insert(offsets_.begin() + static_cast<long>(i), offsets_[i]);
  } else {
    size_t w = ElementWidth(type_);
    fixed_.insert(fixed_.begin() + static_cast<long>(i * w), w, 0);
  }
  if (nullable()) valid_.insert(valid_.begin() + static_cast<long>(i), 0);
  ++len_;
}

void Vector::Append(const Value& v) { Insert(len_, v); }

// i == len_ is allowed and appends. Because the opened slot is already zero and null, an inserted
// null needs no write after OpenSlot.
void Vector::Insert(size_t i, const Value& v) {
  if (i > len_) ProgrammingError("Invalid index; vector length should be greater or equal to that index");
  if (v.IsNull() && !nullable()) {
    ProgrammingError(fmt::format("null given to a {} vector", FieldTypeString(type_)));
  }
  OpenSlot(i);
  if (!v.IsNull()) {
    Store(i, v);
    if (nullable()) valid_[i] = 1;
  }
}

// A null goes through SetNull, so the slot is also cleared to its zero value rather than keeping
// the old one.
void Vector::Set(size_t i, const Value& v) {
  CheckIndex(i);
  if (v.IsNull()) {
    if (!nullable()) ProgrammingError(fmt::format("null given to a {} vector", FieldTypeString(type_)));
    SetNull(i);
    return;
  }
  Store(i, v);
  if (nullable()) valid_[i] = 1;
}

void Vector::SetConcrete(size_t i, const Value& v) {
  if (v.IsNull()) ProgrammingError("SetConcrete needs a value, not null");
  Set(i, v);
}

// For text, ReplaceBytes removes the old bytes and shifts the later offsets, so the null takes no
// space in bytes_.
void Vector::SetNull(size_t i) {
  CheckIndex(i);
  if (!nullable()) ProgrammingError(fmt::format("null given to a {} vector", FieldTypeString(type_)));
  // A null keeps the zero value in its slot, so buffers stay deterministic.
  if (IsBytes()) {
    ReplaceBytes(i, {});
  } else {
    size_t w = ElementWidth(type_);
    std::memset(fixed_.data() + i * w, 0, w);
  }
  valid_[i] = 0;
}

// A null returns before the slot is read. A present element reuses ConcreteAt's decoding.
Value Vector::At(size_t i) const {
  CheckIndex(i);
  if (nullable() && valid_[i] == 0) return Value();
  return ConcreteAt(i).first;
}

// A null element's slot was zeroed by SetNull, Extend or OpenSlot, so the pair holds the kind's
// zero value (empty text for text kinds). Any nonzero byte reads as true for bool.
std::pair<Value, bool> Vector::ConcreteAt(size_t i) const {
  CheckIndex(i);
  bool present = !nullable() || valid_[i] != 0;
  FieldType base = NonNullableType(type_);
  if (IsBytes()) {
    std::string s(BytesAt(i));
    if (base == FieldType::kString) return {Value(std::move(s)), present};
    return {Value(RawJSON{std::move(s)}), present};
  }
  const uint8_t* slot = fixed_.data() + i * ElementWidth(type_);
  Value out;
  switch (base) {
    case FieldType::kBool:
      out = Value(*slot != 0);
      break;
    case FieldType::kTime: {
      int64_t ns;
      std::memcpy(&ns, slot, 8);
      out = Value(Time{ns});
      break;
    }
    case FieldType::kEnum: {
      uint16_t idx;
      std::memcpy(&idx, slot, 2);
      out = Value(EnumItemIndex{idx});
      break;
    }
    default:
      WithPhysical(base, [&](auto zero) {
        decltype(zero) x;
        std::memcpy(&x, slot, sizeof x);
        out = Value(x);
      });
  }
  return {std::move(out), present};
}

bool Vector::NilAt(size_t i) const {
  CheckIndex(i);
  return nullable() && valid_[i] == 0;
}

// Emptying the text first makes offsets[i] equal offsets[i + 1], so erasing offsets[i] leaves the
// later offsets consistent with the shortened byte buffer.
void Vector::Delete(size_t i) {
  CheckIndex(i);
  if (IsBytes()) {
    ReplaceBytes(i, {});
    offsets_.erase(offsets_.begin() + static_cast<long>(i));
  } else {
    size_t w = ElementWidth(type_);
    fixed_.erase(fixed_.begin() + static_cast<long>(i * w), fixed_.begin() + static_cast<long>((i + 1) * w));
  }
  if (nullable()) valid_.erase(valid_.begin() + static_cast<long>(i));
  --len_;
}

// New texts are empty because the last offset is repeated. Fixed slots are zero, and validity
// bytes are 0, so new nullable elements are null while non-nullable ones are zero values.
void Vector::Extend(size_t n) {
  if (n == 0) return;
  if (IsBytes()) {
    offsets_.resize(offsets_.size() + n, offsets_.back());
  } else {
    fixed_.resize(fixed_.size() + n * ElementWidth(type_), 0);
  }
  if (nullable()) valid_.resize(valid_.size() + n, 0);
  len_ += n;
}

// Only reserves capacity; len_ and the contents stay unchanged. For text, the reservation covers
// offsets only, not bytes_.
void Vector::Grow(long n) {
  if (n <= 0) return;
  size_t want = len_ + static_cast<size_t>(n);
  if (IsBytes()) {
    offsets_.reserve(want + 1);
    AdviseHugeCapacity(offsets_);
  } else {
    fixed_.reserve(want * ElementWidth(type_));
    AdviseHugeCapacity(fixed_);
  }
  if (nullable()) valid_.reserve(want);
}

// Reserves max(n, cap) + cap elements in total. With cap 8, len 8 and n 3 the target is 16; with
// cap 8, len 6 and n 20 it is 28.
void Vector::ReserveMore(size_t n) {
  const size_t cap = Cap();
  if (len_ + n > cap) Grow(static_cast<long>(std::max(n, cap) + cap - len_));  // at least doubles
}

// Increases len_ even for non-nullable vectors, so callers must already have sized the value
// buffer for the n new elements. Nullable ones get validity bytes set to 1, which callers clear to
// mark nulls.
std::span<uint8_t> Vector::OpenValid(size_t n) {
  len_ += n;
  if (!nullable()) return {};
  const size_t at = valid_.size();
  valid_.resize(at + n, 1);
  return {valid_.data() + at, n};
}

// Empty offsets append nothing, and a single offset appends zero texts. Only the first and last
// offsets are checked, so the ones between must already be ascending.
std::span<uint8_t> Vector::AppendTexts(std::string&& bytes, std::span<const uint64_t> offsets) {
  if (!IsBytes()) ProgrammingError(fmt::format("text appended to a {} vector", FieldTypeString(type_)));
  if (offsets.empty()) return {};
  const size_t n = offsets.size() - 1;
  const uint64_t first = offsets.front(), last = offsets.back();
  if (last < first || last > bytes.size()) ProgrammingError("text offsets out of range");
  ReserveMore(n);
  // Turns source positions into positions in bytes_. If bytes_ holds 10 bytes and offsets are
  // {2,5,9}, then base is 8, the seven bytes are appended, and the new offsets are 13 and 17.
  const auto base = static_cast<int64_t>(bytes_.size()) - static_cast<int64_t>(first);
  // The source string is taken only when nothing is stored yet, when the reserved room is too
  // small to be worth keeping, and when the span covers the whole string, so that base stays 0.
  if (bytes_.empty() && bytes_.capacity() < bytes.size() && first == 0 && last == bytes.size()) {
    bytes_ = std::move(bytes);
  } else {
    bytes_.append(bytes, first, last - first);
  }
  const size_t at = offsets_.size();
  offsets_.resize(at + n);
  int64_t* out = offsets_.data() + at;
  for (size_t i = 0; i < n; ++i) out[i] = base + static_cast<int64_t>(offsets[i + 1]);
  return OpenValid(n);
}

void Vector::ReserveBytes(size_t n) {
  if (!IsBytes()) ProgrammingError(fmt::format("text room asked of a {} vector", FieldTypeString(type_)));
  bytes_.reserve(n);
  AdviseHugeCapacity(bytes_);
}

// Resets offsets_ to a single 0 so that the len + 1 offsets rule holds again for an empty text
// vector.
void Vector::Clear() {
  len_ = 0;
  fixed_.clear();
  bytes_.clear();
  if (IsBytes()) offsets_.assign(1, 0);
  valid_.clear();
}

// The new end offset is the byte size after the append. A nullable vector marks the element
// present.
void Vector::AppendBytes(std::string_view s) {
  if (!IsBytes()) ProgrammingError(fmt::format("text appended to a {} vector", FieldTypeString(type_)));
  bytes_.append(s);
  offsets_.push_back(static_cast<int64_t>(bytes_.size()));
  if (nullable()) valid_.push_back(1);
  ++len_;
}

std::string_view Vector::BytesAt(size_t i) const {
  CheckIndex(i);
  if (!IsBytes()) ProgrammingError(fmt::format("text read from a {} vector", FieldTypeString(type_)));
  return std::string_view(bytes_).substr(static_cast<size_t>(offsets_[i]),
                                         static_cast<size_t>(offsets_[i + 1] - offsets_[i]));
}

void Vector::AppendNull() {
  if (!nullable()) ProgrammingError(fmt::format("null given to a {} vector", FieldTypeString(type_)));
  Extend(1);
}

// Counts the validity bytes that are 0. Non-nullable vectors have no nulls and no validity bytes.
size_t Vector::NullCount() const {
  if (!nullable()) return 0;
  return static_cast<size_t>(std::count(valid_.begin(), valid_.end(), uint8_t{0}));
}

}  // namespace vbq::frame
