/*
 * Turns a SQL cursor's column descriptions into per-column converters, scan targets and an empty
 * frame, and supplies the converters of the dynamic mode, which are chosen value by value.
 * MakeScanRow picks each column's converter and scan kind. It uses the first caller converter that
 * ConverterMatches accepts, else NewDefaultConverter, which draws on the shared nullable table.
 * NewScannableRow then builds one target per scan kind and NewFrame one empty field per
 * converter's field type, so targets, converters and fields stay index-aligned with the column
 * names. Built-in converters all read the target through HeldValue, while the dynamic converters
 * are process-wide statics that ClassifyDynamic picks per value.
 */
#include "frame/converter.h"

#include <array>
#include <unordered_map>

#include "base/strings.h"
#include "frame/converter_internal.h"

namespace vbq::frame {

namespace detail {

// An invalid target gives a null Value. The byte holder is special-cased because its uint8_t must
// become text for a nullable string field: byte 0xE9 gives 0xC3 0xA9, the UTF-8 form of U+00E9.
// Every other kind goes through ToValue.
Result<Value> HeldValue(const ScanValue& v) {
  if (!v.valid()) return Value();
  if (v.kind() == ScanKind::kNullByte) return Value(ByteAsText(v.Get<uint8_t>()));
  return v.ToValue();
}

}  // namespace detail

ColumnTypeNotSupportedError::ColumnTypeNotSupportedError(std::string type, std::string column)
    : type_(std::move(type)), column_(std::move(column)) {
  message_ = fmt::format("type {} is not supported (column {})", Quote(type_), Quote(column_));
}

Error ErrColumnTypeNotSupported(std::string type, std::string column) {
  return MakeError<ColumnTypeNotSupportedError>(std::move(type), std::move(column));
}

const Error kConversionError = Error::New("conversion error");

// Rules are tried in a fixed order and any one hit is enough: exact column name (only when set),
// exact type name, regex found anywhere in the type name, then the predicate, whose answer is
// final because it is tried last.
bool ConverterMatches(const Converter& c, std::string_view type_name, std::string_view column_name) {
  if (!c.input_column_name.empty() && c.input_column_name == column_name) return true;
  if (c.input_type_name == type_name) return true;
  if (c.input_type_regex && re2::RE2::PartialMatch(type_name, *c.input_type_regex)) return true;
  if (c.input_type_matcher) return c.input_type_matcher(type_name);
  return false;
}

namespace {

// One built-in entry: it names its scan holder and exact database type name, and reads the held
// value through HeldValue.
Converter TableEntry(std::string name, ScanKind holder, std::string type_name, FieldType field_type) {
  Converter c;
  c.name = std::move(name);
  c.input_scan_type = holder;
  c.input_type_name = std::move(type_name);
  c.frame_converter.field_type = field_type;
  c.frame_converter.converter_func = &detail::HeldValue;
  return c;
}

// All entries are built together, once, so NullableConverterFor can hand out stable pointers into
// them. The int64, int32 and int16 entries all carry the type name INTEGER.
struct NullableTable {
  Converter string =
      TableEntry("nullable string converter", ScanKind::kNullString, "STRING", FieldType::kNullableString);
  Converter float64 =
      TableEntry("NULLABLE decimal converter", ScanKind::kNullFloat64, "DOUBLE", FieldType::kNullableFloat64);
  Converter int64 = TableEntry("NULLABLE int64 converter", ScanKind::kNullInt64, "INTEGER", FieldType::kNullableInt64);
  Converter int32 = TableEntry("NULLABLE int32 converter", ScanKind::kNullInt32, "INTEGER", FieldType::kNullableInt32);
  Converter int16 = TableEntry("NULLABLE int16 converter", ScanKind::kNullInt16, "INTEGER", FieldType::kNullableInt16);
  Converter time =
      TableEntry("NULLABLE time.Time converter", ScanKind::kNullTime, "TIMESTAMP", FieldType::kNullableTime);
  Converter boolean = TableEntry("nullable bool converter", ScanKind::kNullBool, "BOOLEAN", FieldType::kNullableBool);
  Converter byte = TableEntry("nullable byte converter", ScanKind::kNullByte, "BYTE", FieldType::kNullableString);
};

// This is a function-local static. It is built on first use, initialised once even with concurrent
// callers, and lives to program end, which keeps the returned pointers valid.
const NullableTable& Table() {
  static const NullableTable table;
  return table;
}

}  // namespace

// A plain kind and its null holder map to the same entry, so a nullable kInt64 column and a
// kNullInt64 holder both scan into the holder. int16 and byte appear only in holder form, and
// every unlisted kind gives nullptr, which NewDefaultConverter reads as no table entry.
const Converter* NullableConverterFor(ScanKind kind) {
  const NullableTable& t = Table();
  switch (kind) {
    case ScanKind::kString:
    case ScanKind::kNullString:
      return &t.string;
    case ScanKind::kFloat64:
    case ScanKind::kNullFloat64:
      return &t.float64;
    case ScanKind::kInt64:
    case ScanKind::kNullInt64:
      return &t.int64;
    case ScanKind::kInt32:
    case ScanKind::kNullInt32:
      return &t.int32;
    case ScanKind::kNullInt16:
      return &t.int16;
    case ScanKind::kTime:
    case ScanKind::kNullTime:
      return &t.time;
    case ScanKind::kBool:
    case ScanKind::kNullBool:
      return &t.boolean;
    case ScanKind::kNullByte:
      return &t.byte;
    default:
      return nullptr;
  }
}

ConverterFunc DefaultConverterFunc(ScanKind /*kind*/) {
  // Targets carry their kind, so one function serves every kind.
  return &detail::HeldValue;
}

Converter NewDefaultConverter(const std::string& column_name, bool nullable, ScanKind kind) {
  // Kinds that are neither holders nor element kinds cannot be stored as they are. The column is
  // scanned into a string holder and kept as nullable text, and the converter's name records the
  // original kind.
  if (!IsNullHolder(kind) && !IsElementKind(kind)) {
    Converter c;
    c.name = fmt::format("[{}] String converter", ScanKindName(kind));
    c.input_scan_type = ScanKind::kNullString;
    c.input_type_name = column_name;
    c.frame_converter.field_type = FieldType::kNullableString;
    c.frame_converter.converter_func = &detail::HeldValue;
    return c;
  }
  // A holder can always take a NULL, so a holder column uses its table
  // entry even when the driver calls it not nullable.
  if (nullable || IsNullHolder(kind)) {
    // Falls through when the table lacks the kind. For example, a nullable plain kInt16 then gets
    // the default converter below.
    if (const Converter* c = NullableConverterFor(kind)) return *c;
  }
  // Only a non-nullable element column, or a kind with no table entry, reaches here. It is scanned
  // as its own kind into the field type ScanFieldType gives, so a not-nullable kInt64 column does
  // not use the kNullInt64 holder.
  Converter c;
  c.name = fmt::format("Default converter for {}", column_name);
  c.input_scan_type = kind;
  c.input_type_name = column_name;
  c.frame_converter.field_type = ScanFieldType(kind);
  c.frame_converter.converter_func = DefaultConverterFunc(kind);
  return c;
}

Result<RowConverter> MakeScanRow(const std::vector<ColumnType>& types, const std::vector<std::string>& names,
                                 const std::vector<Converter>& converters) {
  // Keys are views into names, which outlive the map during this call. The first index stays in
  // the map, so names {a, b, a} report indices 0 and 2. The error is wrapped as a downstream
  // source error before any converter is chosen.
  std::unordered_map<std::string_view, size_t> seen;
  seen.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    auto [it, fresh] = seen.emplace(names[i], i);
    if (!fresh) {
      return Fail(MakeError<SourceError>(
          "downstream", Errorf("duplicate column names are not allowed, found identical name \"{}\" at column "
                               "indices {} and {}",
                               names[i], it->second, i)));
    }
  }

  RowConverter rc;
  rc.row.columns = names;
  rc.row.types.reserve(names.size());
  rc.converters.reserve(names.size());
  // types may be shorter than names. A missing description uses this empty one, which has no scan
  // kind and counts as nullable, so such a column needs a caller converter or it fails as
  // unsupported.
  static const ColumnType kEmpty;
  for (size_t i = 0; i < names.size(); ++i) {
    const ColumnType& ct = i < types.size() ? types[i] : kEmpty;
    const bool nullable = ct.nullable.value_or(true);
    const Converter* match = nullptr;
    // First match in list order wins, so a narrow converter must come before a broad one.
    for (const Converter& c : converters) {
      if (ConverterMatches(c, ct.database_type_name, names[i])) {
        match = &c;
        break;
      }
    }
    Converter chosen;
    if (match) {
      // This is a copy, so the caller's list is untouched and one converter can serve several
      // columns, each with its own column_type.
      chosen = *match;
      chosen.column_type = ct;
    } else if (!ct.scan_kind) {
      return Fail(ErrColumnTypeNotSupported(ct.database_type_name, names[i]));
    } else {
      chosen = NewDefaultConverter(names[i], nullable, *ct.scan_kind);
    }
    // A converter naming no holder for a column without scan kind gets a
    // generic holder: the cursor stores whatever it has.
    ScanKind kind = chosen.input_scan_type.value_or(ct.scan_kind.value_or(ScanKind::kAny));
    // These checks apply to caller and default converters alike, so one bad converter fails the
    // whole row before any scanning.
    if (!ValidType(chosen.frame_converter.field_type)) {
      return Fail(Errorf("converter {} for column {} has no valid field type", Quote(chosen.name), Quote(names[i])));
    }
    if (!chosen.frame_converter.converter_func && !chosen.frame_converter.convert_with_column) {
      return Fail(Errorf("converter {} for column {} has no conversion function", Quote(chosen.name), Quote(names[i])));
    }
    // Kinds and converters are pushed together, which keeps index i aligned with names[i].
    rc.row.types.push_back(kind);
    rc.converters.push_back(std::move(chosen));
  }
  return rc;
}

std::vector<ScanValue> NewScannableRow(const ScanRow& row) {
  std::vector<ScanValue> out;
  out.reserve(row.types.size());
  // Each target starts empty for its kind and is filled as rows are scanned.
  for (ScanKind k : row.types) out.emplace_back(k);
  return out;
}

FramePtr NewFrame(const std::vector<std::string>& names, const std::vector<Converter>& converters) {
  auto f = std::make_unique<Frame>();
  f->fields.reserve(converters.size());
  for (size_t i = 0; i < converters.size(); ++i) {
    // Each field starts at length 0 so rows can be appended. A missing name gives an unnamed field
    // rather than a failure.
    Field field = NewFieldFromFieldType(converters[i].frame_converter.field_type, 0);
    field.name = i < names.size() ? names[i] : std::string();
    f->fields.push_back(std::make_unique<Field>(std::move(field)));
  }
  return f;
}

// ---- Dynamic mode converters ----

namespace {

// Relies on ScanKind ordering every number kind between kInt8 and kNullableFloat64.
bool IsNumberKind(ScanKind held) { return held >= ScanKind::kInt8 && held <= ScanKind::kNullableFloat64; }

// Widens each integer or float kind to double. Integers beyond 2^53 round: int64 9007199254740993
// becomes 9007199254740992.
Result<Value> IntOrFloat(const ScanValue& v) {
  if (!v.valid()) return Value();
  switch (v.held()) {
    case ScanKind::kInt8:
      return Value(static_cast<double>(v.Get<int8_t>()));
    case ScanKind::kInt16:
      return Value(static_cast<double>(v.Get<int16_t>()));
    case ScanKind::kInt32:
      return Value(static_cast<double>(v.Get<int32_t>()));
    case ScanKind::kInt64:
      return Value(static_cast<double>(v.Get<int64_t>()));
    case ScanKind::kUint8:
      return Value(static_cast<double>(v.Get<uint8_t>()));
    case ScanKind::kUint16:
      return Value(static_cast<double>(v.Get<uint16_t>()));
    case ScanKind::kUint32:
      return Value(static_cast<double>(v.Get<uint32_t>()));
    case ScanKind::kUint64:
      return Value(static_cast<double>(v.Get<uint64_t>()));
    case ScanKind::kFloat32:
      return Value(static_cast<double>(v.Get<float>()));
    case ScanKind::kFloat64:
      return Value(v.Get<double>());
    default:
      // Any other held kind fails with the conversion-error prefix, the expected input, the held
      // kind's name and the printed value.
      return Fail(Errorf("{}, expected {} input but got type {} for value \"{}\"", kConversionError, "int or float",
                         ScanKindName(v.held()), v.Print()));
  }
}

Result<Value> ToTime(const ScanValue& v) {
  if (!v.valid()) return Value();
  // The time holder's int64 is wrapped unchanged in Time.
  if (v.held() == ScanKind::kTime) return Value(Time{v.Get<int64_t>()});
  return Fail(Errorf("{}, expected {} input but got type {} for value \"{}\"", kConversionError, "time",
                     ScanKindName(v.held()), v.Print()));
}

Result<Value> AnyToText(const ScanValue& v) {
  if (!v.valid()) return Value();
  // String holders pass their text through and every other kind is stringified with Print, so this
  // converter never fails.
  if (v.held() == ScanKind::kString) return Value(std::string(v.Text()));
  return Value(v.Print());
}

Result<Value> BytesToText(const ScanValue& v) {
  if (!v.valid()) return Value();
  if (v.held() == ScanKind::kBytes) return Value(std::string(v.Text()));
  return Fail(
      Errorf("expected {} input but got type {} for value \"{}\"", "string", ScanKindName(v.held()), v.Print()));
}

}  // namespace

const FieldConverter& IntOrFloatToNullableFloat64() {
  // Each converter is built once, and ClassifyDynamic returns references to these shared objects.
  static const FieldConverter c{FieldType::kNullableFloat64, &IntOrFloat};
  return c;
}
const FieldConverter& TimeToNullableTime() {
  static const FieldConverter c{FieldType::kNullableTime, &ToTime};
  return c;
}
const FieldConverter& AnyToNullableString() {
  static const FieldConverter c{FieldType::kNullableString, &AnyToText};
  return c;
}
const FieldConverter& BytesToNullableString() {
  static const FieldConverter c{FieldType::kNullableString, &BytesToText};
  return c;
}

namespace detail {

const FieldConverter& ClassifyDynamic(const ScanValue& v) {
  // Numbers go to float64, time to time and bytes to text. Anything else falls to the stringifying
  // converter, so classification never fails; it is meant for non-null values.
  if (IsNumberKind(v.held())) return IntOrFloatToNullableFloat64();
  if (v.held() == ScanKind::kTime) return TimeToNullableTime();
  if (v.held() == ScanKind::kBytes) return BytesToNullableString();
  return AnyToNullableString();
}

}  // namespace detail

}  // namespace vbq::frame
