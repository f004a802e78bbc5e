// The row cursor that SQL drivers hand to the frame builder, and the scan
// targets it fills.
//
// A scan target (ScanValue) is a small tagged slot: fixed-width values sit in
// an inline 8-byte buffer, text in a string whose capacity survives from row
// to row, so scanning a row of fixed-width columns allocates nothing.
//
//   std::vector<ScanValue> row = NewScannableRow(scan_row);
//   while (rows.Next()) {
//     VBQ_RETURN_IF_ERROR(rows.Scan(row));
//     ... row[i].Get<int64_t>() ...
//   }
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "frame/field_type.h"
#include "frame/meta.h"
#include "frame/value.h"

namespace vbq::frame {

class Vector;

// The kind of holder a column is scanned into. Values 1..30 are the element
// kinds and share their numbers with FieldType (so kInt64 scans what a
// kInt64 field stores, kNullableInt64 may also hold null).
enum class ScanKind : uint8_t {
  kInvalid = 0,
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
  // The standard nullable holders: a value plus a valid flag.
  kNullString,
  kNullFloat64,
  kNullInt64,
  kNullInt32,
  kNullInt16,
  kNullByte,
  kNullBool,
  kNullTime,
  // Other kinds: a byte sequence, or anything else a driver produces (held
  // as its printed form).
  kBytes,
  kOther,
  // A generic holder taking any value (inference of types from values).
  kAny,
};

// Element kinds are converted to field types by number: keep them in step.
#define VBQ_SAME_NUMBER(name) \
  static_assert(static_cast<int>(ScanKind::k##name) == static_cast<int>(FieldType::k##name), #name)
VBQ_SAME_NUMBER(Int8);
VBQ_SAME_NUMBER(NullableInt8);
VBQ_SAME_NUMBER(Int16);
VBQ_SAME_NUMBER(NullableInt16);
VBQ_SAME_NUMBER(Int32);
VBQ_SAME_NUMBER(NullableInt32);
VBQ_SAME_NUMBER(Int64);
VBQ_SAME_NUMBER(NullableInt64);
VBQ_SAME_NUMBER(Uint8);
VBQ_SAME_NUMBER(NullableUint8);
VBQ_SAME_NUMBER(Uint16);
VBQ_SAME_NUMBER(NullableUint16);
VBQ_SAME_NUMBER(Uint32);
VBQ_SAME_NUMBER(NullableUint32);
VBQ_SAME_NUMBER(Uint64);
VBQ_SAME_NUMBER(NullableUint64);
VBQ_SAME_NUMBER(Float32);
VBQ_SAME_NUMBER(NullableFloat32);
VBQ_SAME_NUMBER(Float64);
VBQ_SAME_NUMBER(NullableFloat64);
VBQ_SAME_NUMBER(String);
VBQ_SAME_NUMBER(NullableString);
VBQ_SAME_NUMBER(Bool);
VBQ_SAME_NUMBER(NullableBool);
VBQ_SAME_NUMBER(Time);
VBQ_SAME_NUMBER(NullableTime);
VBQ_SAME_NUMBER(JSON);
VBQ_SAME_NUMBER(NullableJSON);
VBQ_SAME_NUMBER(Enum);
VBQ_SAME_NUMBER(NullableEnum);
#undef VBQ_SAME_NUMBER
static_assert(static_cast<int>(ScanKind::kNullableEnum) == kFieldTypeCount);

constexpr bool IsElementKind(ScanKind k) { return static_cast<int>(k) >= 1 && static_cast<int>(k) <= kFieldTypeCount; }
constexpr bool IsNullableElementKind(ScanKind k) { return IsElementKind(k) && static_cast<int>(k) % 2 == 0; }
constexpr bool IsNullHolder(ScanKind k) { return k >= ScanKind::kNullString && k <= ScanKind::kNullTime; }
// The field type whose elements the kind holds (the nullable type for
// nullable element kinds); kUnknown for holders and other kinds.
constexpr FieldType ScanFieldType(ScanKind k) {
  return IsElementKind(k) ? static_cast<FieldType>(k) : FieldType::kUnknown;
}
// The plain element kind a target of kind k stores its value as: the kind
// itself for plain kinds, the plain twin for nullable kinds, the matching
// plain kind for holders (kUint8 for the byte holder); k for other kinds.
ScanKind StorageKind(ScanKind k);
// "int64", "*int64", "NullString", ..., "bytes", "other", "any".
std::string_view ScanKindName(ScanKind k);

// One scan target. The cursor writes the current row's value with one of the
// setters; readers check valid() and held() and read with Get/Text.
class ScanValue {
 public:
  explicit ScanValue(ScanKind kind = ScanKind::kAny) : kind_(kind) {}

  // The kind this target was made for.
  ScanKind kind() const { return kind_; }
  // False after SetNull (a database NULL).
  bool valid() const { return valid_; }
  // The plain element kind held (kInt64, kString, ...), or kBytes / kOther;
  // kInvalid before anything was set.
  ScanKind held() const { return held_; }

  void SetNull() {
    valid_ = false;
    held_ = ScanKind::kInvalid;
  }
  // Fixed-width values: int8_t..uint64_t, float, double, bool, Time,
  // EnumItemIndex.
  template <typename T>
  void Set(T v) {
    constexpr FieldType t = KindType<T>();
    static_assert(t != FieldType::kUnknown && t != FieldType::kString && t != FieldType::kJSON,
                  "Set takes fixed-width element kinds; use SetText/SetJSON/SetBytes");
    valid_ = true;
    held_ = static_cast<ScanKind>(t);
    if constexpr (std::is_same_v<T, bool>) {
      raw_[0] = v ? 1 : 0;
    } else if constexpr (std::is_same_v<T, Time>) {
      std::memcpy(raw_, &v.unix_nanos, sizeof(int64_t));
    } else if constexpr (std::is_same_v<T, EnumItemIndex>) {
      std::memcpy(raw_, &v.index, sizeof(uint16_t));
    } else {
      std::memcpy(raw_, &v, sizeof(T));
    }
  }
  void SetText(std::string_view s) { SetBytesAs(ScanKind::kString, s); }
  void SetJSON(std::string_view s) { SetBytesAs(ScanKind::kJSON, s); }
  void SetBytes(std::string_view s) { SetBytesAs(ScanKind::kBytes, s); }
  // A driver-specific value, kept as its printed form.
  void SetOther(std::string_view printed) { SetBytesAs(ScanKind::kOther, printed); }

  // The fixed-width value in its store representation: P is the element's
  // storage type (bool as uint8_t, Time as int64_t, EnumItemIndex as
  // uint16_t). Reading a kind other than the one held is a caller bug.
  template <typename P>
  P Get() const {
    P v;
    std::memcpy(&v, raw_, sizeof(P));
    return v;
  }
  // Text, raw JSON, bytes or the printed form of an other value.
  std::string_view Text() const { return text_; }

  // The held value as a generic element (null when invalid); bytes and
  // other values become text. Allocates for text: not for hot paths.
  Value ToValue() const;
  // The plain printed form of the held value ("<nil>" for null).
  std::string Print() const;

 private:
  void SetBytesAs(ScanKind held, std::string_view s) {
    valid_ = true;
    held_ = held;
    text_.assign(s.data(), s.size());
  }

  ScanKind kind_;
  ScanKind held_ = ScanKind::kInvalid;
  bool valid_ = false;
  alignas(8) unsigned char raw_[8] = {};
  std::string text_;
};

// What the cursor knows of one result column.
struct ColumnType {
  // The database's type name, e.g. "INTEGER".
  std::string database_type_name;
  // Absent when the driver does not know.
  std::optional<bool> nullable;
  // The kind the driver scans this column into; absent when it has none.
  std::optional<ScanKind> scan_kind;
};

// A forward-only cursor over one or more result sets.
// A cursor that holds its whole result column by column and can hand it
// over that way, releasing each column once read: a frame then never holds
// both the whole result and a whole copy of it.
class ColumnarRows {
 public:
  virtual ~ColumnarRows() = default;
  // The number of rows when row-wise reading has not begun, else 0.
  virtual uint64_t UnreadRows() = 0;
  // As Scan, for one cell.
  virtual Error ScanCell(uint64_t row, size_t col, ScanValue& dest) = 0;
  // Appends the first count cells of column col to v at once when the
  // cursor can give every one of them exactly as ScanCell would, each
  // valid one held as `held`, and v can take nulls; false, with nothing
  // appended, when it cannot (the caller then scans cell by cell).
  virtual bool AppendColumn(size_t /*col*/, uint64_t /*count*/, ScanKind /*held*/, Vector& /*v*/) { return false; }
  // Column col will not be read again.
  virtual void ReleaseColumn(size_t col) = 0;
  // Why reading must stop (the caller's context ended), or ok.
  virtual Error Stopped() = 0;
};

class Rows {
 public:
  virtual ~Rows() = default;
  // The columnar view of this cursor, when it has one.
  virtual ColumnarRows* Columnar() { return nullptr; }
  // Column names in result order.
  virtual Result<std::vector<std::string>> Columns() = 0;
  // One description per column; a shorter list leaves the rest empty.
  virtual Result<std::vector<ColumnType>> ColumnTypes() = 0;
  // Advances to the next row of the current result set; false at its end
  // (or on failure, reported by Err).
  virtual bool Next() = 0;
  // Fills dest[i] from column i of the current row. dest has one target
  // per column, each made for a kind (ScanValue::kind()); the cursor
  // converts its value to that kind or fails.
  virtual Error Scan(std::span<ScanValue> dest) = 0;
  // Moves to the following result set; false when there is none.
  virtual bool NextResultSet() = 0;
  // The error that ended iteration, if any.
  virtual Error Err() = 0;
  virtual Error Close() = 0;
  // Meta the source adds to every frame made from these rows (what the
  // query cost, where its job is); nullptr for none.
  virtual const FrameMeta* ResultMeta() { return nullptr; }
  // Warnings about values the cursor had to alter to read them (such as
  // instants beyond what a field holds), asked once reading is done; the
  // frame carries them.
  virtual std::vector<Notice> Notices() { return {}; }
};

// A failure that still has meta for the error frame (the statistics of a
// job that ran and failed); transparent otherwise.
class ResultMetaError final : public ErrorNode {
 public:
  ResultMetaError(FrameMeta meta, Error cause) : meta_(std::move(meta)), cause_{std::move(cause)} {}
  std::string_view message() const override { return cause_[0].message(); }
  const std::vector<Error>* causes() const override { return &cause_; }
  const FrameMeta& meta() const { return meta_; }

 private:
  FrameMeta meta_;
  std::vector<Error> cause_;
};

// Adds extra's custom members, stats and notices to meta (custom members
// already there are kept).
void MergeResultMeta(FrameMeta& meta, const FrameMeta& extra);

}  // namespace vbq::frame
