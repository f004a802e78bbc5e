// BigQuery values as the SQL framework sees them: the scan type of each
// column type, and each stored value converted to an integer, float,
// boolean, text, instant, or (for records) a map or list of maps.
//
//   auto v = ConvertColumnValue(table.At(r, c), table.schema()[c]);
//   if (schema.type == "RECORD") text = RecordJSON(*v);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bigquery/rest/result_table.h"
#include "bigquery/rest/schema.h"
#include "frame/meta.h"
#include "frame/rows.h"
#include "frame/value.h"

namespace vbq::bigquery {

using rest::Cell;
using rest::FieldSchema;

struct ConvertedValue {
  enum class Kind : uint8_t { kNull, kInt64, kFloat64, kBool, kText, kTime, kMap, kList };
  Kind kind = Kind::kNull;
  int64_t int64 = 0;
  double float64 = 0;
  bool boolean = false;
  std::string text;
  // kTime: microseconds since the epoch as stored, so that text forms reach
  // years 1 to 9999; frame storage (nanoseconds) clamps them (FrameInstant).
  int64_t micros = 0;
  // kMap: keys in sorted order, values in items at the same positions.
  std::vector<std::string> keys;
  // kMap values, kList entries.
  std::vector<ConvertedValue> items;

  bool null() const { return kind == Kind::kNull; }
  static ConvertedValue Int(int64_t v) {
    ConvertedValue c;
    c.kind = Kind::kInt64;
    c.int64 = v;
    return c;
  }
  static ConvertedValue Float(double v) {
    ConvertedValue c;
    c.kind = Kind::kFloat64;
    c.float64 = v;
    return c;
  }
  static ConvertedValue Bool(bool v) {
    ConvertedValue c;
    c.kind = Kind::kBool;
    c.boolean = v;
    return c;
  }
  static ConvertedValue Text(std::string v) {
    ConvertedValue c;
    c.kind = Kind::kText;
    c.text = std::move(v);
    return c;
  }
  static ConvertedValue Instant(int64_t micros) {
    ConvertedValue c;
    c.kind = Kind::kTime;
    c.micros = micros;
    return c;
  }
  // The entry under key of a map, or nullptr.
  const ConvertedValue* Find(std::string_view key) const;
};

// The scan type of a (non-repeated) column type text; fails with
// "unknown column type `%s`" for texts outside the table.
Result<frame::ScanKind> bigqueryTypeOf(std::string_view type);
// Text for repeated columns, else bigqueryTypeOf; an unknown type is logged
// at error level and gives no scan type.
std::optional<frame::ScanKind> ColumnTypeScanType(const FieldSchema& schema);

Result<ConvertedValue> ConvertColumnValue(const Cell& value, const FieldSchema& schema);
// The elements of a repeated value in their default text form, joined by ",".
Result<std::string> ConvertArrayValue(const Cell& list, const FieldSchema& schema);
// A map for a single record, a list of maps (or nulls) for a repeated one.
Result<ConvertedValue> ConvertRecordValue(const Cell& value, const FieldSchema& schema);

// The default text form of a value (array elements, range bounds).
std::string DefaultText(const ConvertedValue& v);
// A shortest float text with exponent below 1e-4 and from 1e6 on.
std::string FormatFloat(double v);
// JSON of a converted record value: sorted keys, instants as RFC 3339, "<",
// ">", "&" escaped; fails for NaN and infinities.
Result<std::string> RecordJSON(const ConvertedValue& v);

// An instant of microseconds as frame storage holds it (nanoseconds): those
// before 1677-09-21 or after 2262-04-11 become the nearest end of that
// range, and each such value adds one to *clamped when given.
frame::Time FrameInstant(int64_t micros, uint64_t* clamped = nullptr);
// The warning a frame carries when n of its instants were clamped.
frame::Notice ClampedInstantsNotice(uint64_t n);

// The cursor's step for one cell: the converted value into dest (records as
// their JSON text), allocating nothing for fixed-width values; instants
// clamped to frame storage are counted in *clamped when given.
Error ScanConverted(const Cell& value, const FieldSchema& schema, frame::ScanValue& dest, uint64_t* clamped = nullptr);

// The kind ScanConverted holds the valid values of a non-repeated column
// stored as `physical` in without converting them (int64, float64, bool,
// time, string); kInvalid when they need converting.
frame::ScanKind PlainScanKind(rest::Physical physical, const FieldSchema& schema);

// The first count cells of column c appended to v as ScanConverted gives
// them, in one pass over the column's buffers (its text is taken over when
// count covers it all): when the column is plain (PlainScanKind), held as
// `held`, and v is nullable of that kind; false, appending nothing,
// otherwise. Clamped instants are counted in *clamped as ScanConverted does.
bool AppendPlainColumn(rest::Column& c, const FieldSchema& schema, uint64_t count, frame::ScanKind held,
                       frame::Vector& v, uint64_t* clamped = nullptr);

}  // namespace vbq::bigquery
