// Writes Arrow files for frames that cover every field type and the edge
// cases of the encoding, and manifest.json saying what a reader must find in
// each: arrow_read.test.mjs checks them with an independent reader.
//
// Usage: arrow_fixtures DIR
//
// Expected values come from the same literal vectors the frames are built
// from, in the reader's terms (64-bit integers and instants as decimal
// strings, raw JSON as hex, NaN and infinities as strings); expected Arrow
// types, type classes and JSON metadata are written out by hand.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "frame/arrow_writer.h"
#include "frame/frame.h"

namespace {

using nlohmann::json;
using namespace vbq::frame;

// Builds the JSON description of the Arrow type the reader must report for a base, non-nullable
// FieldType. Callers pass the result of NonNullableType, and any type not listed gives JSON null.
json ArrowType(FieldType base) {
  auto integer = [](const char* str, int bits, bool is_signed) {
    return json{{"id", "Int"}, {"str", str}, {"bitWidth", bits}, {"signed", is_signed}};
  };
  switch (base) {
    case FieldType::kInt8:
      return integer("Int8", 8, true);
    case FieldType::kInt16:
      return integer("Int16", 16, true);
    case FieldType::kInt32:
      return integer("Int32", 32, true);
    case FieldType::kInt64:
      return integer("Int64", 64, true);
    case FieldType::kUint8:
      return integer("Uint8", 8, false);
    case FieldType::kUint16:
      return integer("Uint16", 16, false);
    case FieldType::kUint32:
      return integer("Uint32", 32, false);
    case FieldType::kUint64:
      return integer("Uint64", 64, false);
    // Enum items are stored as unsigned 16-bit integers, with the same description as kUint16, so
    // index 65535 in the fixtures is the largest that fits.
    case FieldType::kEnum:
      return integer("Uint16", 16, false);
    case FieldType::kFloat32:
      return {{"id", "Float"}, {"str", "Float32"}, {"precision", "SINGLE"}};
    case FieldType::kFloat64:
      return {{"id", "Float"}, {"str", "Float64"}, {"precision", "DOUBLE"}};
    case FieldType::kString:
      return {{"id", "Utf8"}, {"str", "Utf8"}};
    case FieldType::kBool:
      return {{"id", "Bool"}, {"str", "Bool"}};
    case FieldType::kTime:
      // Nanosecond instants with no time zone, which the reader must report as a null timezone.
      return {{"id", "Timestamp"}, {"str", "Timestamp<NANOSECOND>"}, {"unit", "NANOSECOND"}, {"timezone", nullptr}};
    case FieldType::kJSON:
      // Raw JSON is written as Binary, not Utf8, so the reader sees bytes, and Cell gives their
      // expected form as hex.
      return {{"id", "Binary"}, {"str", "Binary"}};
    default:
      return nullptr;
  }
}

// The "tstype" type class stored in each field's metadata. Every integer and float type falls
// through to "number", while enums get their own class even though they are stored as integers.
const char* TsType(FieldType base) {
  switch (base) {
    case FieldType::kString:
      return "string";
    case FieldType::kBool:
      return "boolean";
    case FieldType::kTime:
      return "time";
    case FieldType::kJSON:
      return "other";
    case FieldType::kEnum:
      return "enum";
    default:
      return "number";
  }
}

// Lowercase hex, two digits per byte, high nibble first: byte 171 gives 171 >> 4 = 10 and 171 & 15
// = 11, so "ab". An empty input gives an empty string.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// JSON has no literal for NaN or the infinities, so these become strings. Every finite value,
// negative zero included, stays a JSON number.
json FloatJSON(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return v;
}

// Turns one fixture element into the JSON value the reader must produce, with the branch picked at
// compile time from the element type. An empty optional gives null, which Add counts as a null.
// 64-bit integers and instants become decimal strings because a double cannot hold them all:
// 9007199254740993, used in "*int64", is 2^53 + 1. Floats widen to double before FloatJSON.
// Smaller integers, bools and strings pass straight through.
template <typename T>
json Cell(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return v ? Cell(*v) : json(nullptr);
  } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
    return std::to_string(v);
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    return FloatJSON(v);
  } else if constexpr (std::is_same_v<T, Time>) {
    return std::to_string(v.unix_nanos);
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    return Hex(v.bytes);
  } else if constexpr (std::is_same_v<T, EnumItemIndex>) {
    return v.index;
  } else {
    return v;
  }
}

// Optional labels and config for one field, each paired with what the reader must find.
// labels_json is compared as raw text, while config_json is compared as parsed JSON. With labels
// unset, no "labels" key is expected at all; Labels{} paired with "{}" expects an empty but
// present object.
struct Extra {
  std::optional<Labels> labels;
  const char* labels_json = nullptr;  // expected "labels" text when labels are set
  std::optional<FieldConfig> config;
  json config_json;  // expected "config", parsed
};

// A frame under construction with what the reader must find.
struct Fixture {
  // File name inside the output directory.
  std::string file;
  FramePtr frame = std::make_unique<Frame>();
  // One expected-field object per Add call, in the same order as frame->fields.
  json fields = json::array();
  // Expected parsed schema-level JSON metadata. It stays an empty object for frames without meta.
  json schema_metadata_json = json::object();

  // Appends a field built from values to the frame and, in step with it, appends the matching
  // expected description, then returns *this so calls chain. Nullability comes from the full type,
  // while the Arrow type and tstype come from the base type. The null count is taken from the
  // cells that came out null, so only empty optionals count and a NaN stays a value.
  template <typename T>
  Fixture& Add(const std::string& name, const std::vector<T>& values, Extra extra = {}) {
    constexpr FieldType type = ElementFieldType<T>();
    Field field = NewField<T>(name, extra.labels, values);
    if (extra.config) field.SetConfig(*extra.config);
    frame->fields.push_back(std::make_unique<Field>(std::move(field)));

    FieldType base = NonNullableType(type);
    json metadata = {{"tstype", TsType(base)}};
    // The key exists whenever labels are set, even when the set is empty.
    if (extra.labels) metadata["labels"] = extra.labels_json;
    json metadata_json = json::object();
    // Only config goes under the JSON-metadata key, as parsed JSON rather than text.
    if (extra.config) metadata_json["config"] = extra.config_json;
    json cells = json::array();
    int nulls = 0;
    for (const T& v : values) {
      cells.push_back(Cell(v));
      // is_null() converts to 0 or 1, so this counts nulls.
      nulls += cells.back().is_null();
    }
    fields.push_back({{"name", name},
                      {"nullable", Nullable(type)},
                      {"type", ArrowType(base)},
                      {"metadata", metadata},
                      {"metadataJSON", metadata_json},
                      {"nullCount", nulls},
                      {"values", cells}});
    return *this;
  }
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kSecondBeforeEpoch = -1000000000;  // 1969-12-31T23:59:59Z

FieldConfig Temperature() {
  FieldConfig config;
  config.display_name = "Temperature";
  config.unit = "celsius";
  return config;
}

// Four rows per field, with one plain and one nullable field for each type. The values reach each
// type's limits, and the frame carries full meta whose expected JSON is written out by hand below.
Fixture AllTypes() {
  Fixture f;
  f.file = "all_types.arrow";
  f.frame->name = "every type";
  f.frame->ref_id = "A";
  FrameMeta meta;
  meta.type = "timeseries-wide";
  meta.type_version = {0, 1};
  meta.executed_query_string = "SELECT 1";
  meta.custom = json{{"k", json::array({1, "two"})}, {"nested", {{"x", nullptr}}}};
  // The expected notice at 188 lists only severity and text for this notice.
  meta.notices.push_back(Notice{NoticeSeverity::kWarning, "careful", "", InspectType::kNone});
  f.frame->meta = meta;
  // Hand-written mirror of meta, using the camelCase keys the reader sees.
  f.schema_metadata_json["meta"] = {{"type", "timeseries-wide"},
                                    {"typeVersion", {0, 1}},
                                    {"executedQueryString", "SELECT 1"},
                                    {"custom", {{"k", json::array({1, "two"})}, {"nested", {{"x", nullptr}}}}},
                                    {"notices", json::array({{{"severity", "warning"}, {"text", "careful"}}})}};

  using std::nullopt;
  f.Add<int8_t>("int8", {-128, 0, 127, -1}, {Labels{}, "{}"})
      .Add<std::optional<int8_t>>("*int8", {1, nullopt, -128, 127})
      .Add<int16_t>("int16", {-32768, 0, 32767, 5})
      .Add<std::optional<int16_t>>("*int16", {nullopt, nullopt, 7, nullopt})
      .Add<int32_t>("int32", {std::numeric_limits<int32_t>::min(), 0, std::numeric_limits<int32_t>::max(), -7})
      .Add<std::optional<int32_t>>("*int32", {3, 2, 1, 0})
      .Add<int64_t>("int64", {std::numeric_limits<int64_t>::min(), 0, std::numeric_limits<int64_t>::max(), -1},
                    {Labels{{"host", "a<b"}, {"dc", "eu"}}, R"({"dc":"eu","host":"a\u003cb"})"})
      .Add<std::optional<int64_t>>("*int64", {nullopt, -5, nullopt, 9007199254740993})
      .Add<uint8_t>("uint8", {0, 1, 255, 128})
      .Add<std::optional<uint8_t>>("*uint8", {nullopt, 255, 0, nullopt})
      .Add<uint16_t>("uint16", {0, 1, 65535, 300})
      .Add<std::optional<uint16_t>>("*uint16", {65535, nullopt, 1, 2})
      .Add<uint32_t>("uint32", {0, 1, 4294967295u, 7})
      .Add<std::optional<uint32_t>>("*uint32", {nullopt, 4294967295u, nullopt, 0})
      .Add<uint64_t>("uint64", {0, 1, std::numeric_limits<uint64_t>::max(), uint64_t{1} << 63})
      .Add<std::optional<uint64_t>>("*uint64", {nullopt, std::numeric_limits<uint64_t>::max(), 0, nullopt})
      .Add<float>("float32", {1.5f, -0.0f, static_cast<float>(kNaN), static_cast<float>(-kInf)})
      .Add<std::optional<float>>("*float32", {nullopt, 0.25f, nullopt, static_cast<float>(kNaN)})
      // A NaN stays a value, nullable or not.
      .Add<double>("float64", {kNaN, -1e300, 0.1, kInf},
                   {nullopt, nullptr, Temperature(), {{"displayName", "Temperature"}, {"unit", "celsius"}}})
      .Add<std::optional<double>>("*float64", {nullopt, kNaN, 2.5, nullopt},
                                  {nullopt, nullptr, FieldConfig{}.SetDecimals(2), {{"decimals", 2}}})
      .Add<std::string>("string", {"", "h\u00e9llo", "a\"b", "ends"})
      .Add<std::optional<std::string>>("*string", {nullopt, "", "x", nullopt}, {Labels{}, "{}"})
      .Add<bool>("bool", {true, false, false, true})
      .Add<std::optional<bool>>("*bool", {nullopt, true, false, nullopt})
      .Add<Time>("time", {Time{kSecondBeforeEpoch}, Time{0}, Time{1700000000123456789}, Time{-1}})
      .Add<std::optional<Time>>("*time", {nullopt, Time{kSecondBeforeEpoch}, nullopt, Time{1}})
      .Add<RawJSON>("json", {RawJSON{R"({"a":1})"}, RawJSON{"[]"}, RawJSON{"null"}, RawJSON{"\"\u00e9\""}})
      .Add<std::optional<RawJSON>>("*json", {nullopt, RawJSON{R"({"a":1})"}, nullopt, RawJSON{"0"}})
      .Add<EnumItemIndex>("enum", {EnumItemIndex{0}, EnumItemIndex{1}, EnumItemIndex{65535}, EnumItemIndex{2}})
      .Add<std::optional<EnumItemIndex>>("*enum", {nullopt, EnumItemIndex{3}, EnumItemIndex{0}, nullopt});
  return f;
}

// Enough rows for bitmaps to span several words, with runs of nulls.
Fixture ManyRows() {
  // 203 rows fill 25 whole bytes of bitmap and 3 bits of a 26th, and cross several 64-bit words.
  Fixture f;
  f.file = "many_rows.arrow";
  f.frame->name = "many";
  std::vector<std::optional<int64_t>> ints;
  std::vector<std::optional<bool>> bools;
  std::vector<bool> plain;
  std::vector<std::optional<std::string>> texts;
  for (int i = 0; i < 203; ++i) {
    // Rows 64 to 79 are a null run covering exactly bitmap bytes 8 and 9, on top of the scattered
    // i % 7 == 3 nulls.
    bool is_null = i % 7 == 3 || (i >= 64 && i < 80);
    // Small i gives negative values (i = 0 gives -50000000), so signs are tested as well.
    ints.push_back(is_null ? std::nullopt : std::optional<int64_t>(i * 1000003LL - 50000000));
    bools.push_back(i % 5 == 1 ? std::nullopt : std::optional<bool>(i % 3 == 0));
    plain.push_back(i % 11 < 4);
    // A non-null text is i % 13 copies of a letter cycling through a to z. For i = 13, 13 % 9 = 4
    // so it is not null, and 13 % 13 = 0 makes it an empty string: an empty value, distinct from a
    // null.
    texts.push_back(i % 9 == 0 ? std::nullopt
                               : std::optional<std::string>(std::string(static_cast<size_t>(i % 13), 'a' + i % 26)));
  }
  f.Add<std::optional<int64_t>>("ints", ints).Add<std::optional<bool>>("bools", bools).Add<bool>("plain", plain);
  f.Add<std::optional<std::string>>("texts", texts);
  return f;
}

// Three fields with no values. The meta holds only defaults but is still expected, serialized as
// {"typeVersion":[0,0]}, and b's empty labels are still expected as "{}".
Fixture ZeroRows() {
  Fixture f;
  f.file = "zero_rows.arrow";
  f.frame->name = "empty";
  f.frame->ref_id = "B";
  f.frame->meta = FrameMeta{};  // only defaults
  f.schema_metadata_json["meta"] = {{"typeVersion", {0, 0}}};
  f.Add<int64_t>("a", {}).Add<std::optional<std::string>>("b", {}, {Labels{}, "{}"}).Add<Time>("c", {});
  return f;
}

// No fields and no meta. main reports 0 rows and no batches for it.
Fixture NoFields() {
  Fixture f;
  f.file = "no_fields.arrow";
  f.frame->name = "nothing";
  return f;
}

// Two fields named "x" and one with an empty name. The reader must keep all three in order, along
// with each field's own type and nullability.
Fixture DuplicateNames() {
  Fixture f;
  f.file = "duplicate_names.arrow";
  f.Add<int32_t>("x", {1, 2}).Add<std::string>("", {"a", "b"}).Add<std::optional<double>>("x", {std::nullopt, 0.5});
  return f;
}

}  // namespace

// Exits with 2 on bad usage, and with 1 when a frame fails to marshal or the manifest cannot be
// written.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  json manifest = json::array();
  Fixture fixtures[] = {AllTypes(), ManyRows(), ZeroRows(), NoFields(), DuplicateNames()};
  for (Fixture& f : fixtures) {
    // On failure, prints the writer's error and stops before the manifest is written.
    auto bytes = MarshalArrow(*f.frame);
    if (!bytes) {
      std::fprintf(stderr, "%s: %s\n", f.file.c_str(), bytes.error().str().c_str());
      return 1;
    }
    // Binary mode keeps the bytes as written.
    std::ofstream(dir + "/" + f.file, std::ios::binary) << *bytes;
    // Every field in a fixture has the same length, so the first field gives the row count; a
    // frame with no fields has 0 rows.
    size_t rows = f.frame->fields.empty() ? 0 : f.frame->fields[0]->Len();
    // One record batch holding every row is expected, and none at all when there are no rows. The
    // name and refId keys are always expected, even when empty.
    manifest.push_back({{"file", f.file},
                        {"numRows", rows},
                        {"batchRowCounts", rows > 0 ? json::array({rows}) : json::array()},
                        {"schemaMetadata", {{"name", f.frame->name}, {"refId", f.frame->ref_id}}},
                        {"schemaMetadataJSON", f.schema_metadata_json},
                        {"fields", f.fields}});
  }
  std::ofstream out(dir + "/manifest.json");
  // Indented by one space per level.
  out << manifest.dump(1) << "\n";
  // Checks the stream state after the write, so a failure at open or while writing is reported.
  if (!out) {
    std::fprintf(stderr, "cannot write %s/manifest.json\n", dir.c_str());
    return 1;
  }
  return 0;
}
