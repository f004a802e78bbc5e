/*
 * Tests how frames are encoded as JSON. FrameToJSON writes a "schema" part and a "data" part. The
 * schema holds the name, refId, meta and, for each field, its type info, labels and config. The
 * data holds one value array per field, plus "entities" listing the rows of non-finite floats and
 * "nanos" holding sub-millisecond time remainders. FrameInclude chooses which parts are written.
 * Encode wraps the call and checks that the output parses, so most tests compare exact texts; some
 * parse the text back to check that every row round-trips. Failures covered are uneven field
 * lengths, null field pointers and a meta with no JSON form.
 */
#include "frame/frame_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json.h"

namespace vbq::frame {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using OptF64 = std::optional<double>;
// Used to rebuild nanoseconds as ms * 1,000,000 + rest, which overflows int64 at the extreme
// instants; __extension__ keeps pedantic builds from warning about the non-standard type.
__extension__ typedef __int128 Int128;

// Returns "" after recording a failure, so a failed encoding shows up as a mismatch in the
// caller's EXPECT_EQ rather than a crash; the output must also be accepted by the JSON parser.
std::string Encode(const Frame& f, FrameInclude include = FrameInclude::kAll) {
  auto r = FrameToJSON(f, include);
  // The streamed r.error() is only evaluated when the expectation fails, that is when r holds an
  // error.
  EXPECT_TRUE(r.has_value()) << r.error().message();
  if (!r) return "";
  EXPECT_TRUE(json::Json::accept(*r)) << *r;
  return *r;
}

// Builds a field whose type is known only at run time: an empty field of that type, then each
// Value appended in order.
Field FieldOf(FieldType type, const std::vector<Value>& values, std::string name = "") {
  Field f = NewFieldFromFieldType(type, 0);
  f.name = std::move(name);
  for (const Value& v : values) f.Append(v);
  return f;
}

TEST(FrameJSONTest, WorkedExamples) {
  // An int64 field gets "type":"number" and "frame":"int64", with no nullable flag.
  auto ab = NewFrame("A", NewField<int64_t>("x", std::nullopt, {1, 2}));
  ab->SetRefID("B");
  EXPECT_EQ(
      Encode(*ab),
      R"({"schema":{"name":"A","refId":"B","fields":[{"name":"x","type":"number","typeInfo":{"frame":"int64"}}]},)"
      R"("data":{"values":[[1,2]]}})");

  // No name, ref id or meta: the schema holds only the fields.
  auto floats = NewFrame("", NewField<OptF64>("", std::nullopt, {1.5, std::nullopt, kNaN, kInf}));
  // NaN and Inf are written as null in values, and their rows (2 and 3) are listed under entities;
  // the real null at row 1 is listed nowhere, which is how a reader tells the two apart.
  EXPECT_EQ(Encode(*floats),
            R"({"schema":{"fields":[{"type":"number","typeInfo":{"frame":"float64","nullable":true}}]},)"
            R"("data":{"values":[[1.5,null,null,null]],"entities":[{"NaN":[2],"Inf":[3]}]}})");

  // 1970-01-01T00:00:00.0015Z and 1.5 ms before the epoch.
  auto times = NewFrame("", NewField<Time>("t", std::nullopt, {Time{1'500'000}, Time{-1'500'000}}));
  // The split uses floor division, so the remainder is never negative: 1,500,000 ns is 1 ms +
  // 500,000, and -1,500,000 ns is -2 ms + 500,000.
  EXPECT_EQ(Encode(*times, FrameInclude::kDataOnly), R"({"data":{"values":[[1,-2]],"nanos":[[500000,500000]]}})");

  auto empty = NewFrame("e", NewField<int64_t>("a", std::nullopt, {}), NewField<OptF64>("b", std::nullopt, {}),
                        NewField<Time>("c", std::nullopt, {}));
  // Empty fields still give one empty array each, and no entities or nanos key appears.
  EXPECT_EQ(Encode(*empty, FrameInclude::kDataOnly), R"({"data":{"values":[[],[],[]]}})");
  // A frame with no fields still writes "fields":[] and "values":[].
  EXPECT_EQ(Encode(*NewFrame("")), R"({"schema":{"fields":[]},"data":{"values":[]}})");
}

// Every field type: its schema entry and its values.
TEST(FrameJSONTest, EveryFieldType) {
  using L = std::numeric_limits<int64_t>;
  // type_class is the expected schema "type"; data is the text after "values": and may carry
  // trailing members, as the nullable time case does with "nanos".
  struct Case {
    FieldType type;
    std::vector<Value> values;
    const char* type_class;
    const char* data;
  };
  const Case cases[] = {
      {FieldType::kInt8, {int8_t{-128}, int8_t{127}}, "number", "[[-128,127]]"},
      {FieldType::kNullableInt16, {int16_t{-32768}, Value()}, "number", "[[-32768,null]]"},
      {FieldType::kInt32, {std::numeric_limits<int32_t>::min()}, "number", "[[-2147483648]]"},
      {FieldType::kNullableInt64,
       {L::min(), L::max(), Value()},
       "number",
       "[[-9223372036854775808,9223372036854775807,null]]"},
      {FieldType::kUint8, {uint8_t{255}}, "number", "[[255]]"},
      {FieldType::kNullableUint16, {uint16_t{65535}, Value()}, "number", "[[65535,null]]"},
      {FieldType::kUint32, {uint32_t{4294967295u}}, "number", "[[4294967295]]"},
      {FieldType::kNullableUint64,
       {std::numeric_limits<uint64_t>::max(), uint64_t{9007199254740993u}, Value()},
       "number",
       "[[18446744073709551615,9007199254740993,null]]"},
      // float32 at its own precision: 0.1f is 0.1, not 0.10000000149011612.
      {FieldType::kFloat32,
       {0.1f, 1e-7f, 3.4028235e38f, -0.0f, 1e21f, 16777216.0f},
       "number",
       "[[0.1,1e-7,3.4028235e+38,-0,1e+21,16777216]]"},
      {FieldType::kNullableFloat32, {Value(), 2.5f}, "number", "[[null,2.5]]"},
      {FieldType::kFloat64,
       {0.1, 1e21, 1e20, 1e-7, 0.000001, 5e-324, 1.2345678901234567e-6, -1.7976931348623157e308},
       "number",
       "[[0.1,1e+21,100000000000000000000,1e-7,0.000001,5e-324,0.0000012345678901234567,"
       "-1.7976931348623157e+308]]"},
      {FieldType::kString, {"a\"b<&>", "é\n\x01"}, "string", R"([["a\"b\u003c\u0026\u003e","é\n\u0001"]])"},
      {FieldType::kNullableString, {"", Value()}, "string", R"([["",null]])"},
      {FieldType::kBool, {true, false}, "boolean", "[[true,false]]"},
      {FieldType::kNullableBool, {Value(), true}, "boolean", "[[null,true]]"},
      {FieldType::kTime, {Time{0}, Time{1'700'000'000'123'000'000}}, "time", "[[0,1700000000123]]"},
      {FieldType::kNullableTime, {Value(), Time{-1}}, "time", "[[null,-1]],\"nanos\":[[0,999999]]"},
      // Raw JSON: one valid value is kept byte for byte, anything else is null.
      {FieldType::kJSON,
       {RawJSON{R"({"a":[1,2]})"}, RawJSON{" 1 "}, RawJSON{"{"}, RawJSON{"1 2"}, RawJSON{""}, RawJSON{"\"\xff\""}},
       "other",
       R"([[{"a":[1,2]}, 1 ,null,null,null,null]])"},
      {FieldType::kNullableJSON, {Value(), RawJSON{R"("<")"}}, "other", R"([[null,"<"]])"},
      {FieldType::kEnum, {EnumItemIndex{0}, EnumItemIndex{65535}}, "enum", "[[0,65535]]"},
      {FieldType::kNullableEnum, {Value(), EnumItemIndex{3}}, "enum", "[[null,3]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ItemTypeString(c.type));
    Frame f;
    f.fields.push_back(std::make_unique<Field>(FieldOf(c.type, c.values, "v")));
    // Only nullable types add the flag; "frame" always names the non-nullable item type.
    std::string nullable = Nullable(c.type) ? R"(,"nullable":true)" : "";
    // Doubled braces are literal braces in fmt format strings.
    EXPECT_EQ(Encode(f, FrameInclude::kSchemaOnly),
              fmt::format(R"({{"schema":{{"fields":[{{"name":"v","type":"{}","typeInfo":{{"frame":"{}"{}}}}}]}}}})",
                          c.type_class, ItemTypeString(NonNullableType(c.type)), nullable));
    EXPECT_EQ(Encode(f, FrameInclude::kDataOnly), fmt::format(R"({{"data":{{"values":{}}}}})", c.data));
  }
}

// Entities and nanos have one entry per field: null where nothing applies.
TEST(FrameJSONTest, EntitiesAndNanosAcrossFields) {
  // All six fields have 3 rows, so the data section is valid.
  Frame f;
  f.fields.push_back(std::make_unique<Field>(NewField<int64_t>("i", std::nullopt, {1, 2, 3})));
  f.fields.push_back(std::make_unique<Field>(
      NewField<float>("f32", std::nullopt, {std::nanf(""), -std::numeric_limits<float>::infinity(), 1})));
  f.fields.push_back(std::make_unique<Field>(NewField<double>("f64", std::nullopt, {kInf, -kInf, kNaN})));
  // Only time fields with a nonzero remainder in some row get a nanos array: Time{1'000'001} gives
  // 1 ms and 1 ns, while "whole" has only exact milliseconds and gets null.
  f.fields.push_back(
      std::make_unique<Field>(NewField<Time>("t", std::nullopt, {Time{0}, Time{1'000'001}, Time{2'000'000}})));
  f.fields.push_back(std::make_unique<Field>(
      NewField<std::optional<Time>>("nt", std::nullopt, {std::nullopt, Time{5}, Time{-1'000'000}})));
  f.fields.push_back(
      std::make_unique<Field>(NewField<Time>("whole", std::nullopt, {Time{0}, Time{1'000'000}, Time{-3'000'000}})));
  // In nt, the null row contributes 0 to nanos, Time{5} gives 0 ms and 5 ns, and Time{-1'000'000}
  // gives -1 ms and 0 ns.
  EXPECT_EQ(Encode(f, FrameInclude::kDataOnly),
            R"({"data":{"values":[[1,2,3],[null,null,1],[null,null,null],[0,1,2],[null,0,-1],[0,1,-3]],)"
            R"("entities":[null,{"NaN":[0],"NegInf":[1]},{"NaN":[2],"Inf":[0],"NegInf":[1]},null,null,null],)"
            R"("nanos":[null,null,null,[0,1,0],[0,5,0],null]}})");
}

// Decoding values with entities and nanos gives back the exact elements.
TEST(FrameJSONTest, SpecialValuesRoundTrip) {
  using D = std::numeric_limits<double>;
  using F = std::numeric_limits<float>;
  using I = std::numeric_limits<int64_t>;
  // Fourteen values per column; every column must have the same length or the encoding fails.
  const std::vector<double> doubles = {
      0,    -0.0, 0.1,  1.0 / 3, D::max(), -D::max(), D::min(), D::denorm_min(), 1e21, 1e-7, 9007199254740993.0,
      kNaN, kInf, -kInf};
  std::vector<float> floats;
  const float float_values[] = {0.1f,           1.0f / 3, F::max(),    F::min(),      F::denorm_min(),
                                16777217.0f,    -1e-7f,   1e21f,       std::nanf(""), F::infinity(),
                                -F::infinity(), 0.3f,     123456.789f, -2.5e-38f};
  floats.assign(std::begin(float_values), std::end(float_values));
  // Includes the int64 extremes and values on both sides of -1 ms, where floor division matters;
  // it is padded with Time{0} to 14 rows below.
  const std::vector<Time> times = {Time{I::min()}, Time{I::max()},   Time{-1},         Time{1},
                                   Time{-999'999}, Time{-1'000'000}, Time{-1'000'001}, Time{0},
                                   Time{999'999},  Time{1'000'000},  Time{7},          Time{-7}};
  const std::vector<int64_t> ints = {I::min(),         I::max(), 0,  -1, 1,  1LL << 53, (1LL << 53) + 1,
                                     -(1LL << 53) - 1, 42,       43, 44, 45, 46,        47};
  const std::vector<uint64_t> uints = {
      std::numeric_limits<uint64_t>::max(), (1ULL << 63) + 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  ASSERT_EQ(doubles.size(), floats.size());
  ASSERT_EQ(doubles.size(), ints.size());
  ASSERT_EQ(doubles.size(), uints.size());
  std::vector<Time> times_padded = times;
  times_padded.resize(doubles.size(), Time{0});

  auto frame = NewFrame("rt", NewField<double>("d", std::nullopt, doubles), NewField<float>("f", std::nullopt, floats),
                        NewField<Time>("t", std::nullopt, times_padded), NewField<int64_t>("i", std::nullopt, ints),
                        NewField<uint64_t>("u", std::nullopt, uints));
  auto doc = json::Parse(Encode(*frame));
  ASSERT_TRUE(doc.has_value());
  const json::Json& data = (*doc)["data"];

  // Non-finite floats come back from entities.
  auto float_at = [&](size_t field, size_t row) -> double {
    // A non-null cell is returned as written; a null is resolved through this field's entity lists
    // by row index.
    const json::Json& v = data["values"][field][row];
    if (!v.is_null()) return v.get<double>();
    const json::Json& e = data["entities"][field];
    auto listed = [&](const char* key) {
      if (!e.contains(key)) return false;
      for (const auto& r : e[key]) {
        if (r.get<size_t>() == row) return true;
      }
      return false;
    };
    if (listed("NaN")) return kNaN;
    if (listed("Inf")) return kInf;
    if (listed("NegInf")) return -kInf;
    // A null with no entity would mean a finite value was lost.
    ADD_FAILURE() << "null without entity at field " << field << " row " << row;
    return 0;
  };
  for (size_t i = 0; i < doubles.size(); ++i) {
    double d = float_at(0, i);
    if (std::isnan(doubles[i])) {
      EXPECT_TRUE(std::isnan(d));
    } else {
      EXPECT_EQ(d, doubles[i]) << i;  // (-0 is written as -0; the parser here reads it as 0)
    }
    // The float column is read as a double and narrowed back; equality shows the text was written
    // at float precision and still round-trips.
    float f = static_cast<float>(float_at(1, i));
    if (std::isnan(floats[i])) {
      EXPECT_TRUE(std::isnan(f));
    } else {
      EXPECT_EQ(f, floats[i]) << i;
    }
    // Instants: milliseconds and the rest, without overflow at the extremes.
    int64_t ms = data["values"][2][i].get<int64_t>();
    int64_t rest = data["nanos"][2][i].get<int64_t>();
    EXPECT_GE(rest, 0);
    EXPECT_LT(rest, 1'000'000);
    // For Time{I::min()}, ms is -9223372036855 and rest is 224192; ms * 1,000,000 is below the
    // int64 minimum, and adding rest gives back -9223372036854775808.
    Int128 ns = static_cast<Int128>(ms) * 1'000'000 + rest;
    EXPECT_TRUE(ns == times_padded[i].unix_nanos) << i;
    // Compared exactly, including 2^53+1 and the int64 extremes.
    EXPECT_EQ(data["values"][3][i].get<int64_t>(), ints[i]);
    EXPECT_EQ(data["values"][4][i].get<uint64_t>(), uints[i]);
  }
}

TEST(FrameJSONTest, SchemaWithLabelsConfigAndMeta) {
  Frame f("frame <1>", {});
  f.SetRefID("A");
  FrameMeta meta;
  meta.executed_query_string = "SELECT 1";
  meta.preferred_visualization = std::string(kVisTypeGraph);
  f.SetMeta(meta);
  // Labels{} differs from std::nullopt: empty labels are written as "labels":{}, while the empty
  // name is left out.
  f.fields.push_back(std::make_unique<Field>(NewField<int64_t>("", Labels{}, {})));
  // Labels are written sorted by key, so "a" comes before "b" whatever order they were given in.
  f.fields.push_back(std::make_unique<Field>(NewField<std::string>("s", Labels{{"b", "2"}, {"a", "<1>"}}, {})));
  FieldConfig config;
  // The output lists filterable before decimals whatever the setter order, so members are written
  // in a fixed order.
  config.SetDecimals(2).SetFilterable(true);
  f.fields.back()->SetConfig(config);
  // typeVersion [0,0] appears even though it was never set.
  EXPECT_EQ(Encode(f, FrameInclude::kSchemaOnly),
            R"({"schema":{"name":"frame \u003c1\u003e","refId":"A",)"
            R"("meta":{"typeVersion":[0,0],"preferredVisualisationType":"graph","executedQueryString":"SELECT 1"},)"
            R"("fields":[{"type":"number","typeInfo":{"frame":"int64"},"labels":{}},)"
            R"({"name":"s","type":"string","typeInfo":{"frame":"string"},"labels":{"a":"\u003c1\u003e","b":"2"},)"
            R"("config":{"filterable":true,"decimals":2}}]}})");
}

TEST(FrameJSONTest, InclusionModesAndFailures) {
  auto uneven =
      NewFrame("", NewField<int64_t>("a", std::nullopt, {1, 2, 3}), NewField<int64_t>("b", std::nullopt, {1, 2}));
  // Schema only does not look at lengths.
  EXPECT_EQ(Encode(*uneven, FrameInclude::kSchemaOnly),
            R"({"schema":{"fields":[{"name":"a","type":"number","typeInfo":{"frame":"int64"}},)"
            R"({"name":"b","type":"number","typeInfo":{"frame":"int64"}}]}})");
  // Both modes that write data check lengths; the message names field 0 and the first field whose
  // length differs.
  for (FrameInclude include : {FrameInclude::kAll, FrameInclude::kDataOnly}) {
    auto r = FrameToJSON(*uneven, include);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "frame has different field lengths, field 0 is len 3 but field 1 is len 2");
  }
  EXPECT_EQ(MarshalJSON(*uneven).error().message(),
            "frame has different field lengths, field 0 is len 3 but field 1 is len 2");

  auto ok = NewFrame("n", NewField<bool>("b", std::nullopt, {true}));
  // Casts to values outside the named modes produce an empty object and no error.
  for (int mode : {0, 4, -1}) EXPECT_EQ(Encode(*ok, static_cast<FrameInclude>(mode)), "{}");

  Frame absent;
  absent.fields.push_back(std::make_unique<Field>(NewField<int64_t>("a", std::nullopt, {1})));
  // A null field pointer fails every mode, including schema-only, which skips the length check.
  absent.fields.push_back(nullptr);
  for (FrameInclude include : {FrameInclude::kAll, FrameInclude::kDataOnly, FrameInclude::kSchemaOnly}) {
    auto r = FrameToJSON(absent, include);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "frame's field at index 1 is nil");
  }

  // A meta without JSON form fails the encoding and leaves the buffer alone.
  FrameMeta bad;
  // NaN has no JSON form, so the meta cannot be written.
  bad.custom = json::Json(kNaN);
  ok->SetMeta(bad);
  // AppendFrameJSON appends to an existing buffer; on failure the buffer keeps its earlier
  // contents.
  std::string out = "[";
  EXPECT_FALSE(AppendFrameJSON(out, *ok, FrameInclude::kAll).ok());
  EXPECT_EQ(out, "[");
  // Data-only output does not write the meta, so the same frame still encodes.
  EXPECT_EQ(Encode(*ok, FrameInclude::kDataOnly), R"({"data":{"values":[[true]]}})");
}

// Values span several internal chunks (plain and escaped texts mixed);
// every row keeps its place.
TEST(FrameJSONTest, LongColumns) {
  constexpr size_t kRows = 10'000;
  std::vector<std::optional<double>> values(kRows);
  std::vector<std::optional<std::string>> texts(kRows);
  for (size_t i = 0; i < kRows; ++i) {
    // Every 7th row is null in both columns; rows ending in 999 are NaN unless they are multiples
    // of 7 (5999 is 7 × 857).
    if (i % 7 != 0) {
      values[i] = i % 1000 == 999 ? kNaN : static_cast<double>(i) + 0.5;
      texts[i] = i == 5000 ? "<5000> \"é\"" : std::to_string(i);
    }
  }
  auto f = NewFrame("", NewField<OptF64>("v", std::nullopt, values),
                    NewField<std::optional<std::string>>("s", std::nullopt, texts));
  std::string text = Encode(*f, FrameInclude::kDataOnly);
  // The raw text must hold the escaped form of the one text needing escapes.
  EXPECT_NE(text.find(R"("\u003c5000\u003e \"é\"")"), std::string::npos);
  auto doc = json::Parse(text);
  ASSERT_TRUE(doc.has_value());
  const json::Json& v = (*doc)["data"]["values"];
  ASSERT_EQ(v[0].size(), kRows);
  ASSERT_EQ(v[1].size(), kRows);
  for (size_t i = 0; i < kRows; ++i) {
    // NaN rows and null rows both decode as null in values.
    if (values[i] && !std::isnan(*values[i])) {
      EXPECT_EQ(v[0][i].get<double>(), *values[i]) << i;
    } else {
      EXPECT_TRUE(v[0][i].is_null()) << i;
    }
    if (texts[i]) {
      EXPECT_EQ(v[1][i].get<std::string>(), *texts[i]) << i;
    } else {
      EXPECT_TRUE(v[1][i].is_null()) << i;
    }
  }
  const json::Json& nan_rows = (*doc)["data"]["entities"][0]["NaN"];
  ASSERT_EQ(nan_rows.size(), 9u);  // 999, 1999, ..., 9999 without 5999 (a null)
  // Row 999 is the first NaN, since 999 is not a multiple of 7.
  EXPECT_EQ(nan_rows[0].get<size_t>(), 999u);
}

}  // namespace
}  // namespace vbq::frame
