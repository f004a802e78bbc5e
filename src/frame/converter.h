// Converters: how each result column of a SQL cursor becomes a frame field.
// A Converter says which columns it takes (by database type name, regular
// expression, column name or predicate), what holder the column is scanned
// into and what field type it produces. Columns that no caller converter
// takes get a default converter chosen from their scan kind.
#pragma once

#include <re2/re2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "frame/field_type.h"
#include "frame/frame.h"
#include "frame/rows.h"
#include "frame/value.h"

namespace vbq::frame {

// Scanned value to field element (a null Value for a null element).
using ConverterFunc = std::function<Result<Value>(const ScanValue&)>;
using ConvertWithColumnFunc = std::function<Result<Value>(const ScanValue&, const ColumnType&)>;

struct FrameConverter {
  FieldType field_type = FieldType::kUnknown;
  ConverterFunc converter_func;
  // Used instead of converter_func when set.
  ConvertWithColumnFunc convert_with_column;
};

struct Converter {
  std::string name;  // informational
  // The holder to scan into; the column's own scan kind when absent.
  std::optional<ScanKind> input_scan_type;
  // Exact database type name.
  std::string input_type_name;
  // Matched anywhere in the database type name.
  std::shared_ptr<const re2::RE2> input_type_regex;
  // Exact column name; empty means no column rule.
  std::string input_column_name;
  std::function<bool(std::string_view type_name)> input_type_matcher;
  FrameConverter frame_converter;
  // Set to the matched column's description when chosen.
  ColumnType column_type;
  // Any converter with this set switches the conversion to inferring
  // field types from values.
  bool dynamic = false;
};

// A converter of the dynamic mode.
struct FieldConverter {
  FieldType output_field_type = FieldType::kUnknown;
  ConverterFunc converter;
};

struct ScanRow {
  std::vector<std::string> columns;
  std::vector<ScanKind> types;
};

struct RowConverter {
  ScanRow row;
  std::vector<Converter> converters;
};

// A column without scan kind that no converter takes.
class ColumnTypeNotSupportedError final : public ErrorNode {
 public:
  ColumnTypeNotSupportedError(std::string type, std::string column);
  std::string_view message() const override { return message_; }
  const std::string& type() const { return type_; }
  const std::string& column() const { return column_; }

 private:
  std::string type_;
  std::string column_;
  std::string message_;
};
Error ErrColumnTypeNotSupported(std::string type, std::string column);

// The prefix of conversion failures in the dynamic mode.
extern const Error kConversionError;

// Whether c takes a column of this database type name and column name.
bool ConverterMatches(const Converter& c, std::string_view type_name, std::string_view column_name);

// The built-in converters for nullable columns, keyed by scan kind (plain
// kind or standard holder); nullptr when the kind has none.
const Converter* NullableConverterFor(ScanKind kind);

// The default converter of one column.
Converter NewDefaultConverter(const std::string& column_name, bool nullable, ScanKind kind);

// The value a target of this kind holds (null when invalid; the byte holder
// gives a one-character text).
ConverterFunc DefaultConverterFunc(ScanKind kind);

// Chooses every column's converter (first match in list order, else the
// default) and scan kind. Fails on duplicate names (downstream) and on
// columns it cannot take.
Result<RowConverter> MakeScanRow(const std::vector<ColumnType>& types, const std::vector<std::string>& names,
                                 const std::vector<Converter>& converters);

// One fresh target per column, of the column's scan kind.
std::vector<ScanValue> NewScannableRow(const ScanRow& row);

// A frame without name: field i named names[i], of converters[i]'s type.
FramePtr NewFrame(const std::vector<std::string>& names, const std::vector<Converter>& converters);

// The converters of the dynamic mode.
const FieldConverter& IntOrFloatToNullableFloat64();
const FieldConverter& TimeToNullableTime();
const FieldConverter& AnyToNullableString();
const FieldConverter& BytesToNullableString();

}  // namespace vbq::frame
