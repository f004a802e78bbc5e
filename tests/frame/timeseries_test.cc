/*
 * Tests the time-series helpers: sorting a frame's fields into time, value and factor columns,
 * pivoting a long frame (one row per time and series) into a wide frame with one labelled column
 * per series, and splitting a long frame into one multi frame per series. Small builders (T,
 * LongFrame, OneFrame, MarkLong) make the input frames. Values, Times and Describe flatten results
 * into vectors and strings that can be compared. Most tests are tables of cases run in one loop,
 * with each expectation tagged by the case name so a failure points to its row. The fill helpers,
 * the wide-field sort, the multi-frame version check and the MetricRef accessors are also pinned,
 * including their exact error texts.
 */
#include "frame/timeseries.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/result.h"
#include "frame/multi.h"

namespace vbq::frame {
namespace {

using I = std::optional<int64_t>;
using S = std::optional<std::string>;

// T multiplies whole seconds by kSec to get Time's count, so T(3) is Time{3'000'000'000}; every
// test builds both sides of a time comparison this way.
constexpr int64_t kSec = 1'000'000'000;
Time T(int64_t s) { return Time{s * kSec}; }

// Reads every cell through At so a whole column can be compared against one expected vector; a
// null cell comes back equal to a default Value.
std::vector<Value> Values(const Field& f) {
  std::vector<Value> out;
  for (size_t i = 0; i < f.Len(); ++i) out.push_back(f.At(i));
  return out;
}

// Builds an expected time column by wrapping T(s) for each second in the order given, so Times({1,
// 2}) holds T(1) then T(2).
std::vector<Value> Times(std::initializer_list<int64_t> secs) {
  std::vector<Value> out;
  for (int64_t s : secs) out.emplace_back(T(s));
  return out;
}

// One long-format row: time in seconds, the series key written into the host column, and a value
// that may be null.
struct Row {
  int64_t t;
  std::string host;
  I value;
};

// time, host (text), value (int64 or *int64).
Frame LongFrame(const std::vector<Row>& rows, bool nullable_values) {
  // The three columns are filled side by side, so row i of each field comes from rows[i].
  std::vector<Time> times;
  std::vector<std::string> hosts;
  std::vector<int64_t> plain;
  std::vector<I> nullable;
  for (const Row& r : rows) {
    times.push_back(T(r.t));
    hosts.push_back(r.host);
    // The non-nullable column cannot hold a null, so a null value is stored there as 0; only the
    // nullable column keeps it.
    plain.push_back(r.value.value_or(0));
    nullable.push_back(r.value);
  }
  Frame f;
  f.name = "long";
  f.fields.push_back(std::make_unique<Field>(NewField<Time>("ts", std::nullopt, times)));
  f.fields.push_back(std::make_unique<Field>(NewField<std::string>("host", std::nullopt, hosts)));
  // nullable_values picks an int64 or an optional int64 value field, which decides whether
  // LongToWide can write a null into a missing cell.
  f.fields.push_back(std::make_unique<Field>(nullable_values ? NewField<I>("value", std::nullopt, nullable)
                                                             : NewField<int64_t>("value", std::nullopt, plain)));
  return f;
}

// ---- Schema ----

TEST(TimeSeriesSchemaTest, Shapes) {
  using FT = FieldType;
  // Each case gives field types in order and the schema expected from them. In "every kind" the
  // first time-kind field, the nullable one at 1, becomes the time; the plain time at 3 then
  // counts as a value along with float64, JSON and enum, while text and booleans are factors. "no
  // value field" is not a series but still reports its factor.
  struct Case {
    const char* name;
    std::vector<FieldType> types;
    TimeSeriesType type;
    size_t time_index;
    bool time_nullable;
    std::vector<size_t> values, factors;
  } cases[] = {
      {"no fields", {}, TimeSeriesType::kNot, 0, false, {}, {}},
      {"time and number", {FT::kTime, FT::kFloat64}, TimeSeriesType::kWide, 0, false, {1}, {}},
      {"time, text, number", {FT::kTime, FT::kString, FT::kFloat64}, TimeSeriesType::kLong, 0, false, {2}, {1}},
      {"no time field", {FT::kFloat64, FT::kString}, TimeSeriesType::kNot, 0, false, {}, {}},
      {"no value field", {FT::kTime, FT::kString}, TimeSeriesType::kNot, 0, false, {}, {1}},
      {"every kind",
       {FT::kFloat64, FT::kNullableTime, FT::kNullableString, FT::kTime, FT::kJSON, FT::kNullableEnum, FT::kBool,
        FT::kNullableBool},
       TimeSeriesType::kLong,
       1,
       true,
       {0, 3, 4, 5},
       {2, 6, 7}},
  };
  for (const auto& c : cases) {
    Frame f;
    // Fields are built empty (length 0) from the type alone, so the schema is decided by types,
    // not by data.
    for (FieldType t : c.types) f.fields.push_back(std::make_unique<Field>(NewFieldFromFieldType(t, 0)));
    // Per the cases, a time, a value and at least one factor make a long frame, while a time and
    // values with no factor make a wide one.
    TimeSeriesSchema s = GetTimeSeriesSchema(f);
    EXPECT_EQ(s.type, c.type) << c.name;
    EXPECT_EQ(s.time_index, c.time_index) << c.name;
    EXPECT_EQ(s.time_is_nullable, c.time_nullable) << c.name;
    EXPECT_EQ(s.value_indices, c.values) << c.name;
    EXPECT_EQ(s.factor_indices, c.factors) << c.name;
  }
  // These words match the ones in LongToWide's error texts below, such as "got not series".
  EXPECT_EQ(TimeSeriesTypeText(TimeSeriesType::kNot), "not");
  EXPECT_EQ(TimeSeriesTypeText(TimeSeriesType::kLong), "long");
  EXPECT_EQ(TimeSeriesTypeText(TimeSeriesType::kWide), "wide");
}

// ---- LongToWide: fill modes ----

TEST(LongToWideTest, FillModes) {
  // A default Value is the null cell that the case tables compare against.
  const Value null;
  // Series a and b at times 1 and 2; b has no row at 2.
  const std::vector<Row> basic = {{1, "a", 1}, {1, "b", 2}, {2, "a", 3}};
  // b starts at the second time; a misses the second time, b the fourth.
  const std::vector<Row> gaps = {{1, "a", 1}, {2, "b", 5}, {3, "a", 3}, {3, "b", 6}, {4, "a", 4}};
  // Without a fill, a missing cell becomes 0 in a non-nullable column and null in a nullable one.
  // kPrevious and kNull make the output nullable, while kValue keeps the input type and converts
  // the fill number into it.
  struct Case {
    const char* name;
    const std::vector<Row>* rows;
    bool nullable_input;
    std::optional<FillMissing> fill;
    FieldType want_type;
    std::vector<Value> a, b;
  } cases[] = {
      {"basic, no fill",
       &basic,
       false,
       std::nullopt,
       FieldType::kInt64,
       {int64_t{1}, int64_t{3}},
       {int64_t{2}, int64_t{0}}},
      {"basic, no fill, nullable",
       &basic,
       true,
       std::nullopt,
       FieldType::kNullableInt64,
       {int64_t{1}, int64_t{3}},
       {int64_t{2}, null}},
      {"basic, previous",
       &basic,
       false,
       FillMissing{FillMode::kPrevious, 0},
       FieldType::kNullableInt64,
       {int64_t{1}, int64_t{3}},
       {int64_t{2}, int64_t{2}}},
      {"basic, null",
       &basic,
       false,
       FillMissing{FillMode::kNull, 0},
       FieldType::kNullableInt64,
       {int64_t{1}, int64_t{3}},
       {int64_t{2}, null}},
      {"basic, value 0.5 into int64",
       &basic,
       false,
       FillMissing{FillMode::kValue, 0.5},
       FieldType::kInt64,
       {int64_t{1}, int64_t{3}},
       {int64_t{2}, int64_t{0}}},
      {"basic, unknown mode acts as null",
       &basic,
       false,
       FillMissing{static_cast<FillMode>(7), 0},
       FieldType::kNullableInt64,
       {int64_t{1}, int64_t{3}},
       {int64_t{2}, null}},
      {"gaps, no fill",
       &gaps,
       false,
       std::nullopt,
       FieldType::kInt64,
       {int64_t{1}, int64_t{0}, int64_t{3}, int64_t{4}},
       {int64_t{0}, int64_t{5}, int64_t{6}, int64_t{0}}},
      {"gaps, no fill, nullable",
       &gaps,
       true,
       std::nullopt,
       FieldType::kNullableInt64,
       {int64_t{1}, null, int64_t{3}, int64_t{4}},
       {null, int64_t{5}, int64_t{6}, null}},
      {"gaps, previous",
       &gaps,
       false,
       FillMissing{FillMode::kPrevious, 0},
       FieldType::kNullableInt64,
       {int64_t{1}, int64_t{1}, int64_t{3}, int64_t{4}},
       {null, int64_t{5}, int64_t{6}, int64_t{6}}},
      {"gaps, null",
       &gaps,
       true,
       FillMissing{FillMode::kNull, 0},
       FieldType::kNullableInt64,
       {int64_t{1}, null, int64_t{3}, int64_t{4}},
       {null, int64_t{5}, int64_t{6}, null}},
      {"gaps, value -2.7",
       &gaps,
       false,
       FillMissing{FillMode::kValue, -2.7},
       FieldType::kInt64,
       {int64_t{1}, int64_t{-2}, int64_t{3}, int64_t{4}},
       {int64_t{-2}, int64_t{5}, int64_t{6}, int64_t{-2}}},
      {"gaps, value into nullable",
       &gaps,
       true,
       FillMissing{FillMode::kValue, 9},
       FieldType::kNullableInt64,
       {int64_t{1}, int64_t{9}, int64_t{3}, int64_t{4}},
       {int64_t{9}, int64_t{5}, int64_t{6}, int64_t{9}}},
  };
  // Trace of "gaps, previous": series a has rows at times 1, 3 and 4, so time 2 repeats 1. Series
  // b has nothing before time 2, so time 1 stays null, and time 4 repeats 6. In "gaps, value -2.7"
  // the number is cut toward zero to -2, 0.5 into int64 becomes 0, and the mode cast from 7
  // behaves as kNull.
  for (const auto& c : cases) {
    Frame in = LongFrame(*c.rows, c.nullable_input);
    auto wide = LongToWide(in, c.fill);
    // ASSERT stops the test at the first failing case, because the lines after it dereference the
    // result.
    ASSERT_TRUE(wide) << c.name << ": " << wide.error().str();
    // The result holds a pointer to the wide frame, hence the double dereference.
    const Frame& w = **wide;
    // The time column plus one value column for each of series a and b, since the input has one
    // value field.
    ASSERT_EQ(w.fields.size(), 3u) << c.name;
    EXPECT_EQ(w.fields[0]->name, "ts");
    EXPECT_EQ(w.fields[0]->Type(), FieldType::kTime);
    EXPECT_FALSE(w.fields[0]->labels.has_value());
    // The time column holds each distinct input time once, in ascending order, and the time field
    // carries no labels.
    EXPECT_EQ(Values(*w.fields[0]), c.rows == &basic ? Times({1, 2}) : Times({1, 2, 3, 4})) << c.name;
    // Every series column keeps the value field's name; the series are told apart only by their
    // labels.
    for (size_t i : {1u, 2u}) {
      EXPECT_EQ(w.fields[i]->name, "value") << c.name;
      EXPECT_EQ(w.fields[i]->Type(), c.want_type) << c.name;
    }
    // Labels pair the factor column's name with the row's text; series a comes before b in the
    // output.
    EXPECT_EQ(w.fields[1]->labels, (Labels{{"host", "a"}})) << c.name;
    EXPECT_EQ(w.fields[2]->labels, (Labels{{"host", "b"}})) << c.name;
    EXPECT_EQ(Values(*w.fields[1]), c.a) << c.name;
    EXPECT_EQ(Values(*w.fields[2]), c.b) << c.name;
  }
}

TEST(LongToWideTest, NullValuesAndRepeatedRows) {
  // A null value is written as a null, and "previous" repeats it; a later
  // row with the same time and series overwrites the earlier one.
  Frame in = LongFrame({{1, "a", 1}, {1, "a", 2}, {2, "a", std::nullopt}, {2, "b", 1}, {3, "b", 2}}, true);
  // Trace: series a gets 1 and then 2 at time 1, and the later 2 stays. Time 2 has a null row,
  // which is written as null. Time 3 has no a row, so kPrevious repeats that null rather than the
  // older 2. Series b has no row at time 1 and no earlier row, so it starts null.
  auto wide = LongToWide(in, FillMissing{FillMode::kPrevious, 0});
  ASSERT_TRUE(wide) << wide.error().str();
  EXPECT_EQ(Values(*(*wide)->fields[1]), (std::vector<Value>{int64_t{2}, Value(), Value()}));
  EXPECT_EQ(Values(*(*wide)->fields[2]), (std::vector<Value>{Value(), int64_t{1}, int64_t{2}}));
}

TEST(LongToWideTest, TextValuesFillWithoutANumber) {
  // Raw JSON values: "previous" copies the bytes, a numeric fill has nothing
  // to convert to and leaves the cell empty.
  Frame in;
  in.fields.push_back(std::make_unique<Field>(NewField<Time>("t", std::nullopt, {T(1), T(1), T(2)})));
  in.fields.push_back(std::make_unique<Field>(NewField<std::string>("k", std::nullopt, {"a", "b", "a"})));
  in.fields.push_back(std::make_unique<Field>(
      NewField<RawJSON>("j", std::nullopt, {RawJSON{"{\"x\":1}"}, RawJSON{"[2]"}, RawJSON{"3"}})));
  // Series a has rows at times 1 and 2, while series b has only [2] at time 1; fields[2] is b,
  // whose time-2 cell is the missing one.
  auto prev = LongToWide(in, FillMissing{FillMode::kPrevious, 0});
  ASSERT_TRUE(prev) << prev.error().str();
  EXPECT_EQ(Values(*(*prev)->fields[2]), (std::vector<Value>{RawJSON{"[2]"}, RawJSON{"[2]"}}));
  // As Float64ToType shows below, JSON has no numeric form, so the kValue cell is left as an empty
  // RawJSON and the field stays kJSON instead of the call failing.
  auto value = LongToWide(in, FillMissing{FillMode::kValue, 1});
  ASSERT_TRUE(value) << value.error().str();
  EXPECT_EQ((*value)->fields[2]->Type(), FieldType::kJSON);
  EXPECT_EQ(Values(*(*value)->fields[2]), (std::vector<Value>{RawJSON{"[2]"}, RawJSON{""}}));
}

// ---- LongToWide: series, labels, order, meta ----

TEST(LongToWideTest, NullAndBooleanFactorsFormLabels) {
  Frame in;
  in.fields.push_back(std::make_unique<Field>(NewField<Time>("t", std::nullopt, {T(1), T(1), T(1), T(2)})));
  in.fields.push_back(std::make_unique<Field>(NewField<S>("s", std::nullopt, {S("x"), S(), S("x"), S("")})));
  in.fields.push_back(std::make_unique<Field>(
      NewField<std::optional<bool>>("up", std::nullopt, {true, false, std::nullopt, std::nullopt})));
  in.fields.push_back(std::make_unique<Field>(NewField<double>("v", std::nullopt, {1, 2, 3, 4})));
  // Rows: (x, true) and (null, false) at time 1, (x, null) at time 1, and ("", null) at time 2.
  // Rows 2 and 4 both read ("", false).
  auto wide = LongToWide(in, std::nullopt);
  ASSERT_TRUE(wide) << wide.error().str();
  // A null text reads as "", a null boolean as false: the rows (null, false)
  // and ("", null) are one series.
  const auto& f = (*wide)->fields;
  // Three series plus time, with labels sorting "" before "x" and false before true.
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[1]->labels, (Labels{{"s", ""}, {"up", "false"}}));
  EXPECT_EQ(Values(*f[1]), (std::vector<Value>{2.0, 4.0}));
  EXPECT_EQ(f[2]->labels, (Labels{{"s", "x"}, {"up", "false"}}));
  // (x, false) comes only from row 3 at time 1. Time 2 has no fill and the double column is
  // non-nullable, so that cell reads 0.0.
  EXPECT_EQ(Values(*f[2]), (std::vector<Value>{3.0, 0.0}));
  EXPECT_EQ(f[3]->labels, (Labels{{"s", "x"}, {"up", "true"}}));
}

TEST(LongToWideTest, FieldOrderAndMeta) {
  // Series appear b first, value fields v then w; the result is ordered by
  // name, then by factor values in factor order.
  Frame in;
  in.name = "q";
  in.ref_id = "A";
  // Name, ref id and meta are set so the test can check what carries over to the wide frame.
  FrameMeta meta;
  meta.executed_query_string = "SELECT 1";
  in.meta = meta;
  // Factors appear as host (field 0) and then dc (field 3), with the time field in the middle of
  // the input.
  in.fields.push_back(std::make_unique<Field>(NewField<std::string>("host", std::nullopt, {"b", "a", "b"})));
  in.fields.push_back(std::make_unique<Field>(NewField<double>("w", std::nullopt, {1, 2, 3})));
  in.fields.push_back(std::make_unique<Field>(NewField<Time>("time", std::nullopt, {T(1), T(1), T(2)})));
  in.fields.push_back(std::make_unique<Field>(NewField<std::string>("dc", std::nullopt, {"z", "z", "y"})));
  in.fields.push_back(std::make_unique<Field>(NewField<double>("v", std::nullopt, {4, 5, 6})));
  // Trace: host decides first, giving host a and then host b, and within host b dc y comes before
  // dc z. Labels print sorted by key, so dc is shown first even though host decides the order.
  auto wide = LongToWide(in, std::nullopt);
  ASSERT_TRUE(wide) << wide.error().str();
  std::vector<std::string> got;
  for (const auto& f : (*wide)->fields) got.push_back(f->name + "{" + (f->labels ? f->labels->String() : "") + "}");
  EXPECT_EQ(got, (std::vector<std::string>{"time{}", "v{dc=z, host=a}", "v{dc=y, host=b}", "v{dc=z, host=b}",
                                           "w{dc=z, host=a}", "w{dc=y, host=b}", "w{dc=z, host=b}"}));
  const Frame& w = **wide;
  EXPECT_EQ(w.name, "q");
  ASSERT_TRUE(w.meta);
  // Type and version are set on the output meta, while other meta fields such as the query string
  // are carried over.
  EXPECT_EQ(w.meta->type, "timeseries-wide");
  EXPECT_EQ(w.meta->type_version, (FrameTypeVersion{0, 1}));
  EXPECT_EQ(w.meta->executed_query_string, "SELECT 1");
  EXPECT_EQ(in.meta->type, "");  // the long frame is left as it was
  EXPECT_EQ(in.fields.size(), 5u);
}

TEST(LongToWideTest, Errors) {
  // Builds a frame from fields passed by value so each case can spell its columns inline.
  auto frame_of = [](std::vector<Field> fields) {
    Frame f;
    for (Field& x : fields) f.fields.push_back(std::make_unique<Field>(std::move(x)));
    return f;
  };
  // Shared message texts for two error cases, which are matched exactly.
  const std::string unsorted =
      "unable to process the data because it is not sorted in ascending order by time, please updated your query "
      "to sort the data by time if possible";
  const std::string null_time =
      "unable to process the data to wide series because input has null time values, make sure all time values are "
      "not null";
  using OT = std::optional<Time>;
  struct Case {
    const char* name;
    Frame in;
    std::string want;
  };
  // The cases go into a vector by push_back, because a Frame owns its fields through unique_ptr
  // and cannot be copied out of an initializer list.
  std::vector<Case> cases;
  cases.push_back({"not", frame_of({NewField<double>("v", std::nullopt, {1})}),
                   "can not convert to wide series, expected long format series input but got not series"});
  cases.push_back({"wide",
                   frame_of({NewField<Time>("t", std::nullopt, {T(1)}), NewField<double>("v", std::nullopt, {1})}),
                   "can not convert to wide series, expected long format series input but got wide series"});
  cases.push_back({"no rows",
                   frame_of({NewField<Time>("t", std::nullopt, {}), NewField<std::string>("k", std::nullopt, {}),
                             NewField<double>("v", std::nullopt, {})}),
                   "can not convert to wide series, input fields have no rows"});
  // The length error names field 0 and the first field whose length differs from it, here field 2
  // with 2 rows.
  cases.push_back({"lengths",
                   frame_of({NewField<Time>("t", std::nullopt, {T(1)}), NewField<std::string>("k", std::nullopt, {"a"}),
                             NewField<double>("v", std::nullopt, {1, 2})}),
                   "frame has different field lengths, field 0 is len 1 but field 2 is len 2"});
  // Times 1, 2, 1: the drop at the third row triggers the order error.
  cases.push_back({"unsorted", LongFrame({{1, "a", 1}, {2, "a", 2}, {1, "a", 3}}, false), unsorted});
  cases.push_back(
      {"null time first",
       frame_of({NewField<OT>("t", std::nullopt, {OT(), OT(T(1))}),
                 NewField<std::string>("k", std::nullopt, {"a", "b"}), NewField<double>("v", std::nullopt, {1, 2})}),
       null_time});
  // Times 2, 1, null: both the order check and the null check apply, and the order error is the
  // one reported.
  cases.push_back({"unsorted before a later null time",
                   frame_of({NewField<OT>("t", std::nullopt, {OT(T(2)), OT(T(1)), OT()}),
                             NewField<std::string>("k", std::nullopt, {"a", "b", "c"}),
                             NewField<double>("v", std::nullopt, {1, 2, 3})}),
                   unsorted});
  // Two factor columns named k collide in the label set, and the message lists every key and value
  // pair.
  cases.push_back({"duplicate factor names",
                   frame_of({NewField<Time>("t", std::nullopt, {T(1)}), NewField<std::string>("k", std::nullopt, {"a"}),
                             NewField<bool>("k", std::nullopt, {true}), NewField<double>("v", std::nullopt, {1})}),
                   "duplicate key 'k' in lables: [[k a] [k true]]"});
  for (auto& c : cases) {
    // A fill setting is passed to show that it does not get past any of these checks.
    auto got = LongToWide(c.in, FillMissing{FillMode::kNull, 0});
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().str(), c.want) << c.name;
  }
}

// ---- Fill helpers ----

TEST(Float64ToTypeTest, Conversions) {
  // Conversions cut toward zero and clamp to the target range: for int8, 2.9 gives 2, -2.9 gives
  // -2, 300 gives 127 and -300 gives -128. For uint8, -5 gives 0, and 1e300 gives the int64
  // maximum. NaN gives 0, a float32 overflow gives infinity, a nullable type converts as its base
  // type, and a value above the int64 range still lands exactly in uint64.
  struct Case {
    FieldType type;
    double x;
    Value want;
  } cases[] = {
      {FieldType::kInt8, 2.9, int8_t{2}},
      {FieldType::kInt8, -2.9, int8_t{-2}},
      {FieldType::kInt8, 300, int8_t{127}},
      {FieldType::kInt8, -300, int8_t{-128}},
      {FieldType::kNullableInt16, -7, int16_t{-7}},
      {FieldType::kInt32, std::nan(""), int32_t{0}},
      {FieldType::kInt64, 1e300, std::numeric_limits<int64_t>::max()},
      {FieldType::kUint8, -5, uint8_t{0}},
      {FieldType::kUint16, 65535.9, uint16_t{65535}},
      {FieldType::kNullableUint32, 4e9, uint32_t{4000000000u}},
      {FieldType::kUint64, 9223372036854777856.0, uint64_t{9223372036854777856ull}},
      {FieldType::kUint64, 1e30, std::numeric_limits<uint64_t>::max()},
      {FieldType::kFloat32, 0.5, 0.5f},
      {FieldType::kFloat32, 1e300, std::numeric_limits<float>::infinity()},
      {FieldType::kNullableFloat64, -1.25, -1.25},
  };
  for (const auto& c : cases) {
    auto got = Float64ToType(c.type, c.x);
    ASSERT_TRUE(got) << ItemTypeString(c.type);
    EXPECT_EQ(*got, c.want) << ItemTypeString(c.type) << " " << c.x;
  }
  // Text, boolean, time, JSON and enum targets have no numeric form, and all of them fail with the
  // same message.
  for (FieldType t :
       {FieldType::kString, FieldType::kBool, FieldType::kTime, FieldType::kNullableJSON, FieldType::kEnum}) {
    auto got = Float64ToType(t, 1);
    ASSERT_FALSE(got) << ItemTypeString(t);
    EXPECT_EQ(got.error().str(), "no numeric value");
  }
}

TEST(GetMissingTest, Modes) {
  // f holds 4 and then null; for kPrevious, the third argument of GetMissing is the row index that
  // is read.
  Field f = NewField<I>("v", std::nullopt, {I(4), I()});
  // A disabled fill is reported as an error, not as a null value.
  EXPECT_EQ(GetMissing(std::nullopt, f, 0).error().str(), "fill missing is disabled");
  EXPECT_EQ(*GetMissing(FillMissing{FillMode::kPrevious, 0}, f, 0), Value(int64_t{4}));
  // kPrevious returns the cell as it is, so a null previous cell gives null; index -1, meaning no
  // earlier row, also gives null.
  EXPECT_EQ(*GetMissing(FillMissing{FillMode::kPrevious, 0}, f, 1), Value());
  EXPECT_EQ(*GetMissing(FillMissing{FillMode::kPrevious, 0}, f, -1), Value());
  // kNull and an unknown mode both ignore the stored number.
  EXPECT_EQ(*GetMissing(FillMissing{FillMode::kNull, 3}, f, 0), Value());
  EXPECT_EQ(*GetMissing(FillMissing{static_cast<FillMode>(9), 3}, f, 0), Value());
  // kValue converts into the field's type, so 3.5 into the optional int64 field gives 3; a text
  // field has no numeric form and errors.
  EXPECT_EQ(*GetMissing(FillMissing{FillMode::kValue, 3.5}, f, 0), Value(int64_t{3}));
  Field text = NewField<std::string>("s", std::nullopt, {"a"});
  EXPECT_EQ(GetMissing(FillMissing{FillMode::kValue, 3.5}, text, 0).error().str(), "no numeric value");
}

// ---- SortWideFrameFields ----

TEST(SortWideFrameFieldsTest, Order) {
  // Makes an empty field of the given type; the sort looks at names, labels and which field is the
  // time.
  auto field = [](std::string name, std::optional<Labels> labels, FieldType type = FieldType::kFloat64) {
    return std::make_unique<Field>(std::move(name), std::move(labels), Vector(type));
  };
  // Renders each field as name{labels} followed by its type text, so fields with equal names and
  // labels can still be told apart.
  auto names = [](const Frame& f) {
    std::vector<std::string> out;
    for (const auto& x : f.fields) {
      out.push_back(x->name + "{" + (x->labels ? x->labels->String() : "") + "}" +
                    std::string(ItemTypeString(x->Type())));
    }
    return out;
  };
  {
    // Without keys: unlabelled first, then by label text.
    Frame f;
    f.fields.push_back(field("b", Labels{{"k", "2"}}));
    f.fields.push_back(field("a", Labels{{"k", "2"}}));
    f.fields.push_back(field("time", std::nullopt, FieldType::kTime));
    f.fields.push_back(field("a", Labels{{"j", "9"}}));
    f.fields.push_back(field("a", Labels{}));
    ASSERT_TRUE(SortWideFrameFields(f, {}).ok());
    // Trace: time comes first, then name a before b; among the a fields, the empty label text
    // comes before "j=9", which comes before "k=2".
    EXPECT_EQ(names(f), (std::vector<std::string>{"time{}time.Time", "a{}float64", "a{j=9}float64", "a{k=2}float64",
                                                  "b{k=2}float64"}));
  }
  {
    // With keys: values of the keys in turn, a missing label reads as "".
    Frame f;
    f.fields.push_back(field("time", std::nullopt, FieldType::kTime));
    f.fields.push_back(field("v", Labels{{"a", "1"}, {"b", "1"}}));
    f.fields.push_back(field("v", Labels{{"a", "0"}, {"b", "2"}}));
    f.fields.push_back(field("v", Labels{{"b", "3"}}));
    // Keys b then a: b=1, b=2 and b=3 already decide the order, so a never breaks a tie.
    ASSERT_TRUE(SortWideFrameFields(f, {"b", "a"}).ok());
    EXPECT_EQ(names(f), (std::vector<std::string>{"time{}time.Time", "v{a=1, b=1}float64", "v{a=0, b=2}float64",
                                                  "v{b=3}float64"}));
    // With key a alone, v{b=3} has no a and reads "", which sorts before "0" and "1".
    ASSERT_TRUE(SortWideFrameFields(f, {"a"}).ok());
    EXPECT_EQ(names(f), (std::vector<std::string>{"time{}time.Time", "v{b=3}float64", "v{a=0, b=2}float64",
                                                  "v{a=1, b=1}float64"}));
  }
  {
    // The time field trades places with the last field before the stable
    // sort: among equal fields the last one moves to the front.
    Frame f;
    f.fields.push_back(field("time", std::nullopt, FieldType::kTime));
    f.fields.push_back(field("v", Labels{{"k", "1"}}, FieldType::kInt8));
    f.fields.push_back(field("v", Labels{{"k", "1"}}, FieldType::kInt16));
    f.fields.push_back(field("v", Labels{{"k", "1"}}, FieldType::kInt32));
    ASSERT_TRUE(SortWideFrameFields(f, {"k"}).ok());
    // Trace: after the swap the order is int32, int8, int16, time; time then goes first, and the
    // three equal fields keep that order.
    EXPECT_EQ(names(f), (std::vector<std::string>{"time{}time.Time", "v{k=1}int32", "v{k=1}int8", "v{k=1}int16"}));
  }
  Frame long_frame = LongFrame({{1, "a", 1}}, false);
  // A frame whose schema is long is rejected instead of being sorted.
  EXPECT_EQ(SortWideFrameFields(long_frame, {}).str(),
            "field sorting for a wide time series frame called on a series that is not a wide frame");
}

// ---- LongToMulti ----

Frames OneFrame(Frame f) {
  // Wraps one frame in the owning list that LongToMulti takes.
  Frames out;
  out.push_back(std::make_unique<Frame>(std::move(f)));
  return out;
}

// Marks a frame with the long type and version that LongToMulti requires on frame 0, and sets the
// ref id that every output frame carries.
Frame MarkLong(Frame f, std::string ref_id = "A") {
  FrameMeta meta;
  meta.type = std::string(kFrameTypeTimeSeriesLong);
  meta.type_version = kLongFrameVersion;
  f.meta = meta;
  f.ref_id = std::move(ref_id);
  return f;
}

// Summarises a frame as name[ref type version], then each field as name{labels}. "-" marks absent
// labels and "{}" marks labels that are present but empty; the meta part is left out when there is
// no meta.
std::string Describe(const Frame& f) {
  std::string out =
      f.name + "[" + f.ref_id + " " + (f.meta ? f.meta->type + " " + f.meta->type_version.String() : "") + "]";
  for (const auto& x : f.fields) out += " " + x->name + "{" + (x->labels ? x->labels->String() : "-") + "}";
  return out;
}

TEST(LongToMultiTest, SeriesOrderAndContents) {
  Frame in;
  // Times are out of order and repeated, which LongToMulti accepts, unlike LongToWide.
  in.fields.push_back(std::make_unique<Field>(NewField<Time>("time", std::nullopt, {T(3), T(1), T(2), T(1)})));
  in.fields.push_back(std::make_unique<Field>(NewField<std::string>("host", std::nullopt, {"b", "a", "b", "b"})));
  in.fields.push_back(std::make_unique<Field>(NewField<double>("mem", std::nullopt, {1, 2, 3, 4})));
  in.fields.push_back(std::make_unique<Field>(NewField<I>("cpu", std::nullopt, {I(5), I(), I(7), I(8)})));
  // There is one output frame per value field and label set, ordered by value name and then
  // labels, so cpu comes before mem. Each frame has an empty name, an unlabelled time field and
  // the labelled value field.
  auto multi = LongToMulti(OneFrame(MarkLong(std::move(in))));
  ASSERT_TRUE(multi) << multi.error().str();
  std::vector<std::string> got;
  for (const auto& f : *multi) got.push_back(Describe(*f));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "[A timeseries-multi 0.1] time{-} cpu{host=a}", "[A timeseries-multi 0.1] time{-} cpu{host=b}",
                     "[A timeseries-multi 0.1] time{-} mem{host=a}", "[A timeseries-multi 0.1] time{-} mem{host=b}"}));
  // Rows stay in their order, times out of order and repeated included.
  const Frame& cpu_b = *(*multi)[1];
  // cpu{host=b} takes input rows 0, 2 and 3 in that order, giving times 3, 2, 1 and values 5, 7,
  // 8.
  EXPECT_EQ(Values(*cpu_b.fields[0]), Times({3, 2, 1}));
  EXPECT_EQ(Values(*cpu_b.fields[1]), (std::vector<Value>{int64_t{5}, int64_t{7}, int64_t{8}}));
  // The value field keeps the input's nullable type.
  EXPECT_EQ(cpu_b.fields[1]->Type(), FieldType::kNullableInt64);
  // cpu{host=a} comes only from row 1, whose cpu cell is null.
  EXPECT_EQ(Values(*(*multi)[0]->fields[1]), (std::vector<Value>{Value()}));
  EXPECT_EQ(Values(*(*multi)[2]->fields[1]), (std::vector<Value>{2.0}));
}

TEST(LongToMultiTest, LabelsAndValueKinds) {
  // Each case gives the input fields and the Describe text of every output frame, in order.
  struct Case {
    const char* name;
    std::vector<Field> fields;
    std::vector<std::string> want;
  };
  const std::string m = "[A timeseries-multi 0.1]";
  std::vector<Case> cases;
  cases.push_back({"no rows",
                   [] {
                     std::vector<Field> v;
                     // With no rows there is no series, yet one frame with the header and no
                     // fields is still returned.
                     v.push_back(NewField<Time>("t", std::nullopt, {}));
                     v.push_back(NewField<double>("v", std::nullopt, {}));
                     return v;
                   }(),
                   {m}});
  cases.push_back({"no text column: empty labels; a boolean is a value",
                   [] {
                     std::vector<Field> v;
                     // Here a boolean is a value, not a label, and the time field need not come
                     // first. With no text column, each series has labels that are present but
                     // empty.
                     v.push_back(NewField<bool>("up", std::nullopt, {true, false}));
                     v.push_back(NewField<Time>("t", std::nullopt, {T(1), T(2)}));
                     v.push_back(NewField<double>("v", std::nullopt, {1, 2}));
                     return v;
                   }(),
                   {m + " t{-} up{}", m + " t{-} v{}"}});
  cases.push_back({"coinciding label texts are one series; nullable time, JSON and a second time take no part",
                   [] {
                     std::vector<Field> v;
                     // The nullable nt is passed over in favour of t, the first non-null time; the
                     // later time t2 and the JSON column are neither time nor value.
                     v.push_back(NewField<std::optional<Time>>("nt", std::nullopt, {T(1), T(1)}));
                     v.push_back(NewField<Time>("t", std::nullopt, {T(1), T(2)}));
                     v.push_back(NewField<Time>("t2", std::nullopt, {T(1), T(2)}));
                     // Row 0 renders a="1, c=2" plus c="" as "a=1, c=2, c=". Row 1 renders a="1"
                     // plus c="2, c=" the same way, so both rows fall into one series keyed by
                     // that text.
                     v.push_back(NewField<std::string>("a", std::nullopt, {"1, c=2", "1"}));
                     v.push_back(NewField<std::string>("c", std::nullopt, {"", "2, c="}));
                     v.push_back(NewField<RawJSON>("j", std::nullopt, {RawJSON{"1"}, RawJSON{"2"}}));
                     v.push_back(NewField<float>("v", std::nullopt, {1, 2}));
                     return v;
                   }(),
                   {m + " t{-} v{a=1, c=2, c=}"}});
  cases.push_back({"a later label field of the same name wins; a null text is empty",
                   [] {
                     std::vector<Field> v;
                     v.push_back(NewField<Time>("t", std::nullopt, {T(1), T(2)}));
                     // Both columns are named k and the later one sets the label. Row 0 gets k=z,
                     // and row 1, whose later cell is null, gets k=""; "k=" sorts before "k=z".
                     v.push_back(NewField<std::string>("k", std::nullopt, {"x", "y"}));
                     v.push_back(NewField<S>("k", std::nullopt, {S("z"), S()}));
                     v.push_back(NewField<uint8_t>("v", std::nullopt, {1, 2}));
                     return v;
                   }(),
                   {m + " t{-} v{k=}", m + " t{-} v{k=z}"}});
  for (auto& c : cases) {
    Frame in;
    // Fields are moved into the frame, which holds each one through unique_ptr.
    for (Field& f : c.fields) in.fields.push_back(std::make_unique<Field>(std::move(f)));
    auto multi = LongToMulti(OneFrame(MarkLong(std::move(in))));
    ASSERT_TRUE(multi) << c.name << ": " << multi.error().str();
    std::vector<std::string> got;
    for (const auto& f : *multi) got.push_back(Describe(*f));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(LongToMultiTest, ValueFieldsSharingANameFeedOneSeries) {
  Frame in;
  in.fields.push_back(std::make_unique<Field>(NewField<Time>("t", std::nullopt, {T(1), T(2)})));
  in.fields.push_back(std::make_unique<Field>(NewField<int64_t>("v", std::nullopt, {1, 2})));
  in.fields.push_back(std::make_unique<Field>(NewField<double>("v", std::nullopt, {10.5, 20.5})));
  // Both fields are named v with no labels, so they form one series, and each input row adds the
  // int64 cell and then the double cell at the same time. The series keeps the first field's int64
  // type, so 10.5 and 20.5 become 10 and 20.
  auto multi = LongToMulti(OneFrame(MarkLong(std::move(in))));
  ASSERT_TRUE(multi) << multi.error().str();
  ASSERT_EQ(multi->size(), 1u);
  EXPECT_EQ(Values(*(*multi)[0]->fields[0]), Times({1, 1, 2, 2}));
  EXPECT_EQ(Values(*(*multi)[0]->fields[1]), (std::vector<Value>{int64_t{1}, int64_t{10}, int64_t{2}, int64_t{20}}));
}

TEST(LongToMultiTest, ValidationOrder) {
  auto fields = [](std::vector<Field> list) {
    Frame f;
    for (Field& x : list) f.fields.push_back(std::make_unique<Field>(std::move(x)));
    return f;
  };
  // A minimal valid long frame: one time row and one double value, marked long with ref id A.
  auto good = [&] {
    return MarkLong(fields({NewField<Time>("t", std::nullopt, {T(1)}), NewField<double>("v", std::nullopt, {1})}));
  };
  // in is optional so that a case can stand for an absent list.
  struct Case {
    const char* name;
    std::optional<Frames> in;
    std::string want;
  };
  std::vector<Case> cases;
  // Per the cases, checks run in this order: the list, frame 0's presence, its meta type, its
  // fields, their lengths, the time field, the value field, and finally the presence of the later
  // frames.
  cases.push_back({"absent list", std::nullopt, "frames may not be nil"});
  cases.push_back({"empty list", Frames{}, "missing frame, must be at least one frame"});
  {
    Frames f;
    f.push_back(nullptr);
    cases.push_back({"absent frame 0", std::move(f), "frame 0 must not be nil"});
  }
  {
    // The field lengths differ here too, but the missing meta is reported first.
    Frame bad = fields({NewField<double>("v", std::nullopt, {1, 2}), NewField<double>("w", std::nullopt, {1})});
    cases.push_back({"no meta, before the fields are looked at", OneFrame(std::move(bad)),
                     "frame 0 is missing long type indicator"});
  }
  {
    Frame wide = good();
    wide.meta->type = std::string(kFrameTypeTimeSeriesWide);
    cases.push_back({"wrong type", OneFrame(std::move(wide)), "frame 0 is missing long type indicator"});
  }
  {
    // The null field at index 2 is reported before the length of the field after it is looked at.
    Frame f = good();
    f.fields.push_back(nullptr);
    f.fields.push_back(std::make_unique<Field>(NewField<double>("w", std::nullopt, {1, 2})));
    cases.push_back({"absent field", OneFrame(std::move(f)), "frame 0 has a nil field at 2"});
  }
  {
    Frame f = good();
    f.fields.push_back(std::make_unique<Field>(NewField<double>("w", std::nullopt, {1, 2})));
    cases.push_back({"lengths", OneFrame(std::move(f)),
                     "frame 0 has mismatched field lengths: frame has different field lengths, field 0 is len 1 but "
                     "field 2 is len 2"});
  }
  // A nullable time does not count as the time field.
  cases.push_back({"only a nullable time",
                   OneFrame(MarkLong(fields({NewField<std::optional<Time>>("t", std::nullopt, {T(1)}),
                                             NewField<double>("v", std::nullopt, {1})}))),
                   "frame 0 is missing a []time.Time field"});
  // Text and JSON alone give no numeric value field.
  cases.push_back({"no value field",
                   OneFrame(MarkLong(fields({NewField<Time>("t", std::nullopt, {T(1)}),
                                             NewField<std::string>("s", std::nullopt, {"a"}),
                                             NewField<RawJSON>("j", std::nullopt, {RawJSON{"1"}})}))),
                   "frame is missing a numeric value field"});
  {
    // The frame at position 1 is present and empty, so it passes. The null at position 2 is the
    // one reported, and the index in the message counts from the second frame.
    Frames f = OneFrame(good());
    f.push_back(std::make_unique<Frame>());
    f.push_back(nullptr);
    cases.push_back({"absent further frame", std::move(f), "nil frame at 1 which is invalid"});
  }
  {
    // A frame with no fields still has its later frames checked, and the null at position 1 is
    // reported as 0.
    Frames f = OneFrame(MarkLong(Frame()));
    f.push_back(nullptr);
    cases.push_back(
        {"absent further frame after a frame without fields", std::move(f), "nil frame at 0 which is invalid"});
  }
  for (auto& c : cases) {
    // The absent-list case passes nullptr instead of a list.
    auto got = c.in ? LongToMulti(*c.in) : LongToMulti(nullptr);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().str(), c.want) << c.name;
  }
  // A frame without fields, and further frames that are present: one empty
  // frame carrying the ref id.
  Frames ok = OneFrame(MarkLong(Frame(), "B"));
  ok.push_back(std::make_unique<Frame>());
  auto multi = LongToMulti(ok);
  ASSERT_TRUE(multi) << multi.error().str();
  ASSERT_EQ(multi->size(), 1u);
  EXPECT_EQ(Describe(*(*multi)[0]), "[B timeseries-multi 0.1]");
}

TEST(NewMultiFrameTest, Versions) {
  // Versions up to the library's 0.1 are accepted, while 1.0 and 0.2 are newer and rejected; the
  // first frame carries the ref id and the requested version.
  auto ok = NewMultiFrame("A", FrameTypeVersion{0, 0});
  ASSERT_TRUE(ok);
  EXPECT_EQ(Describe(*ok->front()), "[A timeseries-multi 0.0]");
  auto bad = NewMultiFrame("A", FrameTypeVersion{1, 0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().str(), "can not create MultiFrame of version 1.0 because it is newer than library version 0.1");
  EXPECT_FALSE(NewMultiFrame("A", FrameTypeVersion{0, 2}));
}

TEST(MetricRefTest, Accessors) {
  Field time = NewField<Time>("t", std::nullopt, {T(1), T(2)});
  Field value = NewField<std::optional<double>>("cpu", Labels{{"host", "a"}}, {1.5, std::nullopt});
  Field short_value = NewField<double>("cpu", std::nullopt, {1});
  Field nullable_time = NewField<std::optional<Time>>("t", std::nullopt, {T(1)});

  // The ref pairs a time field and a value field by pointer. The name and labels come from the
  // value field, and Len, Time and the value accessors check the pair.
  MetricRef ref{&time, &value};
  EXPECT_EQ(ref.GetMetricName(), "cpu");
  EXPECT_EQ(ref.GetLabels(), (Labels{{"host", "a"}}));
  EXPECT_EQ(*ref.Len(), 2u);
  EXPECT_EQ(*ref.Time(1), T(2));
  EXPECT_EQ(*ref.NullableFloat64Value(0), 1.5);
  EXPECT_EQ(*ref.NullableFloat64Value(1), std::nullopt);
  // A point holds the number first and its time second.
  auto point = ref.NullableFloat64Point(0);
  ASSERT_TRUE(point);
  EXPECT_EQ(point->first, 1.5);
  EXPECT_EQ(point->second, T(1));

  // A default ref has no fields, and it gives an empty name and no labels instead of an error.
  MetricRef absent;
  EXPECT_EQ(absent.GetMetricName(), "");
  EXPECT_FALSE(absent.GetLabels().has_value());

  struct Case {
    const char* name;
    // Every call is adapted to Result<double> so the table holds a single function pointer type;
    // the lambdas capture nothing and so convert to it.
    Result<double> (*call)(const MetricRef&);
    MetricRef ref;
    std::string want;
  };
  auto len = [](const MetricRef& r) -> Result<double> {
    // An error from Len becomes this lambda's result; otherwise the length is bound to l.
    VBQ_ASSIGN_OR_RETURN(auto l, r.Len());
    return static_cast<double>(l);
  };
  auto time_at_2 = [](const MetricRef& r) -> Result<double> {
    VBQ_RETURN_IF_ERROR(r.Time(2));
    return 0.0;
  };
  auto time_at_0 = [](const MetricRef& r) -> Result<double> {
    VBQ_RETURN_IF_ERROR(r.Time(0));
    return 0.0;
  };
  auto point_at_1 = [](const MetricRef& r) -> Result<double> {
    VBQ_RETURN_IF_ERROR(r.NullableFloat64Point(1));
    return 0.0;
  };
  // short_value has one row against two times, which the length and bounds cases rely on. In the
  // last case, index 1 fails on the value's bounds before the nullable time's type is looked at.
  Case cases[] = {
      {"lengths differ", len, {&time, &short_value}, "series has mismatched value and time field lengths"},
      {"time out of bounds", time_at_2, {&time, &value}, "pointIdx 2 is out of bounds for series"},
      {"nullable time",
       time_at_0,
       {&nullable_time, &short_value},
       "series field is not of expected type time.Time, got *time.Time"},
      {"point: value checked first",
       point_at_1,
       {&nullable_time, &short_value},
       "pointIdx 1 is out of bounds for series"},
  };
  for (const auto& c : cases) {
    auto got = c.call(c.ref);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().str(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vbq::frame
