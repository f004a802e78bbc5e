// Value conversion from the REST encodings: each case is a schema field and
// one cell as the service sends it, parsed into result storage and
// converted.
#include "bigquery/values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "frame/converter.h"
#include "frame/vector.h"

namespace vbq::bigquery {
namespace {

using rest::PageParser;
using rest::ResultTable;

// A one-row table whose only column is field (JSON) with the cell (JSON).
ResultTable OneCell(const std::string& field, const std::string& cell) {
  // The page is a minimal query response with one schema field spliced in from field and one row
  // whose only cell object has cell as its "v" value, so cell must itself be JSON: a quoted
  // string, null, an array or an object. For example, cell "42" becomes
  // rows":[{"f":[{"v":"42"}]}].
  std::string page =
      R"({"jobComplete":true,"schema":{"fields":[)" + field + R"(]},"rows":[{"f":[{"v":)" + cell + "}]}]}";
  ResultTable t;
  PageParser p;
  auto info = p.Parse(page, t);
  // A parse failure is recorded with EXPECT rather than ASSERT, so the helper still returns its
  // table and the test goes on; Convert then relies on its row-count check to report the failure.
  EXPECT_TRUE(info) << (info ? "" : info.error().str()) << " for " << page;
  return t;
}

// Renders a converted value as one tagged string, so each table row compares a single string: i:,
// f:, b:, s: and t: for scalars, and j: for maps and lists through RecordJSON. A RecordJSON
// failure shows as jerr: with its message, so an encoding error is itself an expected result.
std::string Describe(const ConvertedValue& v) {
  using K = ConvertedValue::Kind;
  switch (v.kind) {
    case K::kNull:
      return "null";
    case K::kInt64:
      return "i:" + std::to_string(v.int64);
    case K::kFloat64:
      return "f:" + FormatFloat(v.float64);
    case K::kBool:
      return v.boolean ? "b:true" : "b:false";
    case K::kText:
      return "s:" + v.text;
    case K::kTime:
      // Instants print as Unix nanoseconds of the frame instant built from the microseconds, so
      // 1704067200123456 µs shows as t:1704067200123456000.
      return "t:" + std::to_string(FrameInstant(v.micros).unix_nanos);
    case K::kMap:
    case K::kList: {
      auto j = RecordJSON(v);
      return j ? "j:" + *j : "jerr:" + j.error().str();
    }
  }
  // Reached only if kind holds a value outside the named enumerators, since every named case
  // returns.
  return "?";
}

// Parses one cell and converts cell (0,0) against schema field 0. A conversion error is returned
// as err: text, so a bad case shows up as a string mismatch instead of stopping the loop.
std::string Convert(const std::string& field, const std::string& cell) {
  ResultTable t = OneCell(field, cell);
  // A page that failed to parse, or gave no row, yields <no row> instead of indexing into an empty
  // table.
  if (t.num_rows() != 1) return "<no row>";
  auto v = ConvertColumnValue(t.At(0, 0), t.schema()[0]);
  return v ? Describe(*v) : "err:" + v.error().str();
}

// One table row: the schema field JSON, the cell JSON and the expected Describe output.
struct Case {
  const char* field;
  const char* cell;
  const char* want;
};

// Integer names parse from decimal strings down to INT64_MIN. NaN and ±Infinity come from their
// spelled forms, and NUMERIC and BIGNUMERIC become doubles. BYTES stay base64 text. TIMESTAMP
// takes integer microseconds or float seconds. An impossible DATE (2023-02-29) becomes null. TIME
// rounds to microseconds and carries, so 10:59:59.9999996 becomes 11:00:00.000000. DATETIME swaps
// T for a space. INTERVAL carries months over 12 and minutes over 60, so 0-13 0 0:61:0 becomes 1-1
// 0 1:1:0. RANGE bounds lose their space and lowercase UNBOUNDED.
TEST(ConvertColumnValue, ScalarsFromRestEncodings) {
  const Case cases[] = {
      {R"({"name":"c","type":"INTEGER"})", R"("42")", "i:42"},
      {R"({"name":"c","type":"INT64"})", R"("-9223372036854775808")", "i:-9223372036854775808"},
      {R"({"name":"c","type":"BIGINT"})", R"("7")", "i:7"},
      {R"({"name":"c","type":"FLOAT"})", R"("3.25")", "f:3.25"},
      {R"({"name":"c","type":"FLOAT64"})", R"("1.0E-5")", "f:1e-05"},
      {R"({"name":"c","type":"FLOAT"})", R"("NaN")", "f:NaN"},
      {R"({"name":"c","type":"FLOAT"})", R"("Infinity")", "f:+Inf"},
      {R"({"name":"c","type":"FLOAT"})", R"("-Infinity")", "f:-Inf"},
      {R"({"name":"c","type":"NUMERIC"})", R"("123.456")", "f:123.456"},
      {R"({"name":"c","type":"BIGNUMERIC"})", R"("0.00000000000000000000000000000000000001")", "f:1e-38"},
      {R"({"name":"c","type":"BOOLEAN"})", R"("true")", "b:true"},
      {R"({"name":"c","type":"BOOLEAN"})", R"("false")", "b:false"},
      {R"({"name":"c","type":"STRING"})", R"("h\u00e9llo \"q\"")", "s:h\xc3\xa9llo \"q\""},
      {R"({"name":"c","type":"BYTES"})", R"("AAEC/w==")", "s:AAEC/w=="},
      {R"({"name":"c","type":"TIMESTAMP"})", R"("1704067200123456")", "t:1704067200123456000"},
      {R"({"name":"c","type":"TIMESTAMP"})", R"("1.7040672E9")", "t:1704067200000000000"},
      // Floating seconds keep microseconds, rounded to the nearest one.
      {R"({"name":"c","type":"TIMESTAMP"})", R"("1.0000006")", "t:1000001000"},
      {R"({"name":"c","type":"TIMESTAMP"})", R"("1.0000004")", "t:1000000000"},
      {R"({"name":"c","type":"TIMESTAMP"})", R"("-1.0000006")", "t:-1000001000"},
      {R"({"name":"c","type":"DATE"})", R"("2024-01-02")", "s:2024-01-02"},
      {R"({"name":"c","type":"DATE"})", R"("2023-02-29")", "null"},
      {R"({"name":"c","type":"TIME"})", R"("12:34:56.789000")", "s:12:34:56.789000"},
      {R"({"name":"c","type":"TIME"})", R"("00:00:00.0000015")", "s:00:00:00.000002"},
      {R"({"name":"c","type":"TIME"})", R"("00:00:00")", "s:00:00:00"},
      {R"({"name":"c","type":"TIME"})", R"("10:59:59.9999996")", "s:11:00:00.000000"},
      {R"({"name":"c","type":"DATETIME"})", R"("2024-01-02T03:04:05.123456")", "s:2024-01-02 03:04:05.123456"},
      {R"({"name":"c","type":"DATETIME"})", R"("2024-01-02T03:04:05")", "s:2024-01-02 03:04:05"},
      {R"({"name":"c","type":"GEOGRAPHY"})", R"~("POINT(-122.35 47.62)")~", "s:POINT(-122.35 47.62)"},
      {R"({"name":"c","type":"JSON"})", R"("{\"a\":[1,2],\"b\":null}")", R"(s:{"a":[1,2],"b":null})"},
      {R"({"name":"c","type":"INTERVAL"})", R"("1-2 3 4:5:6.789")", "s:1-2 3 4:5:6.789"},
      {R"({"name":"c","type":"INTERVAL"})", R"("-0-11 -45 -67:16:23.987654")", "s:-0-11 -45 -67:16:23.987654"},
      {R"({"name":"c","type":"INTERVAL"})", R"("0-13 0 0:61:0")", "s:1-1 0 1:1:0"},
      {R"({"name":"c","type":"INTERVAL"})", R"("0-0 0 0:0:0")", "s:0-0 0 0:0:0"},
      {R"({"name":"c","type":"RANGE","rangeElementType":{"type":"DATE"}})", R"~("[2024-01-01, UNBOUNDED)")~",
       "s:[2024-01-01,unbounded)"},
      {R"({"name":"c","type":"RANGE","rangeElementType":{"type":"DATE"}})", R"~("[UNBOUNDED, 2025-01-01)")~",
       "s:[unbounded,2025-01-01)"},
      {R"({"name":"c","type":"RANGE","rangeElementType":{"type":"DATETIME"}})",
       R"~("[2009-06-17T13:45:30, 2019-06-17T13:45:30.5)")~", "s:[2009-06-17T13:45:30,2019-06-17T13:45:30.500000000)"},
      {R"({"name":"c","type":"RANGE","rangeElementType":{"type":"TIMESTAMP"}})",
       R"~("[1704067200000000, 1704067200500000)")~",
       "s:[2024-01-01 00:00:00 +0000 UTC,2024-01-01 00:00:00.5 +0000 UTC)"},
      // Types outside the tables pass through unchanged.
      {R"({"name":"c","type":"FOO"})", R"("x")", "s:x"},
      {R"({"name":"c","type":"BOOL"})", R"("true")", "b:true"},
  };
  // Each failure prints its field and cell, so the failing row of the table can be found.
  for (const Case& c : cases) EXPECT_EQ(Convert(c.field, c.cell), c.want) << c.field << " " << c.cell;
}

// Instants beyond 1677-09-21 and 2262-04-11 (what int64 nanoseconds hold)
// keep their microseconds in every text form; only the scalar cell is
// clamped, and counted.
TEST(ConvertColumnValue, FarInstantsKeepTheirTextAndClampOnlyInTimeFields) {
  // The row pivots sit at the edge of int64 nanoseconds. -9223372036854775 µs is
  // -9223372036854775000 ns, which fits. -9223372036854776 µs would be -9223372036854776000 ns,
  // which is below INT64_MIN (-9223372036854775808), so it clamps. The same holds mirrored at the
  // top end.
  const struct {
    const char* micros;  // as the service sends it
    const char* text;    // default text: arrays and range bounds
    const char* json;    // inside record JSON
    int64_t nanos;       // the scalar, clamped
    bool clamped;
  } cases[] = {
      {"-62135596800000000", "0001-01-01 00:00:00 +0000 UTC", "0001-01-01T00:00:00Z", INT64_MIN, true},
      {"-9223372036854776", "1677-09-21 00:12:43.145224 +0000 UTC", "1677-09-21T00:12:43.145224Z", INT64_MIN, true},
      {"-9223372036854775", "1677-09-21 00:12:43.145225 +0000 UTC", "1677-09-21T00:12:43.145225Z",
       -9223372036854775000, false},
      {"9223372036854775", "2262-04-11 23:47:16.854775 +0000 UTC", "2262-04-11T23:47:16.854775Z",
       9223372036854775000, false},
      {"9223372036854776", "2262-04-11 23:47:16.854776 +0000 UTC", "2262-04-11T23:47:16.854776Z", INT64_MAX, true},
      {"253402300799999999", "9999-12-31 23:59:59.999999 +0000 UTC", "9999-12-31T23:59:59.999999Z", INT64_MAX, true},
      // The ends of int64 microseconds, far outside BigQuery's own range.
      {"-9223372036854775808", "-290308-12-21 19:59:05.224192 +0000 UTC", "-290308-12-21T19:59:05.224192Z",
       INT64_MIN, true},
      {"9223372036854775807", "294247-01-10 04:00:54.775807 +0000 UTC", "294247-01-10T04:00:54.775807Z", INT64_MAX,
       true},
      // The float form reaches the same text (whole seconds stay exact).
      {"2.534023007990E11", "9999-12-31 23:59:59 +0000 UTC", "9999-12-31T23:59:59Z", INT64_MAX, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.micros);
    // The microseconds go in as a JSON string, the form the service sends.
    const std::string cell = std::string("\"") + c.micros + "\"";
    // A one-element repeated column joins to just that element's default text, which shows the
    // full date with microseconds.
    EXPECT_EQ(Convert(R"({"name":"c","type":"TIMESTAMP","mode":"REPEATED"})", "[{\"v\":" + cell + "}]"),
              std::string("s:") + c.text);
    // Inside a record the instant is written as RFC 3339 with a Z suffix and is never clamped.
    EXPECT_EQ(Convert(R"({"name":"c","type":"RECORD","fields":[{"name":"at","type":"TIMESTAMP"}]})",
                      "{\"f\":[{\"v\":" + cell + "}]}"),
              std::string(R"(j:{"at":")") + c.json + R"("})");
    // As a range lower bound the instant uses the same default text as array elements.
    EXPECT_EQ(Convert(R"({"name":"c","type":"RANGE","rangeElementType":{"type":"TIMESTAMP"}})",
                      std::string("\"[") + c.micros + ", UNBOUNDED)\""),
              std::string("s:[") + c.text + ",unbounded)");
    // Only the scalar path into a kTime scan value clamps, and it adds one to the counter for each
    // clamped cell.
    ResultTable t = OneCell(R"({"name":"c","type":"TIMESTAMP"})", cell);
    frame::ScanValue v(frame::ScanKind::kTime);
    uint64_t clamped = 0;
    // Clamping is not an error: the scan still succeeds, and only the counter records it.
    ASSERT_TRUE(ScanConverted(t.At(0, 0), t.schema()[0], v, &clamped).ok());
    EXPECT_EQ(std::get<frame::Time>(v.ToValue().variant()).unix_nanos, c.nanos);
    EXPECT_EQ(clamped, c.clamped ? 1u : 0u);
  }
  // The notice states the count and the representable range; with a count of 1 the wording is
  // singular.
  EXPECT_EQ(ClampedInstantsNotice(1).text,
            "1 TIMESTAMP value was outside the representable range of a time field (1677-09-21 to 2262-04-11) and "
            "was clamped");
  // With a count of 3 the notice is a warning.
  EXPECT_EQ(ClampedInstantsNotice(3).severity, frame::NoticeSeverity::kWarning);
}

// The 38-digit BIGNUMERIC third must equal the double 1.0/3.0 exactly, and the 9-digit NUMERIC
// must equal the literal 0.333333333, so decimal text converts to the nearest double.
TEST(ConvertColumnValue, NumericOneThirdIsTheNearestDouble) {
  ResultTable t = OneCell(R"({"name":"n","type":"NUMERIC"})", R"("0.333333333")");
  ResultTable big = OneCell(R"({"name":"n","type":"BIGNUMERIC"})", R"("0.33333333333333333333333333333333333333")");
  auto v = ConvertColumnValue(big.At(0, 0), big.schema()[0]);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->float64, 1.0 / 3.0);
  auto n = ConvertColumnValue(t.At(0, 0), t.schema()[0]);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->float64, 0.333333333);
}

// Array elements are joined with commas and no escaping, so a "b,c" element reads the same as two
// elements. Floats use a short form: 1000000 and 0.00001 print with exponents, while 100000 and
// 0.0001 do not. An empty array gives empty text, and a null cell stays null.
TEST(ConvertColumnValue, RepeatedAndRecordValues) {
  const Case cases[] = {
      {R"({"name":"c","type":"INTEGER","mode":"REPEATED"})", R"([{"v":"1"},{"v":"2"},{"v":"3"}])", "s:1,2,3"},
      {R"({"name":"c","type":"STRING","mode":"REPEATED"})", R"([{"v":"a"},{"v":"b,c"},{"v":"d"}])", "s:a,b,c,d"},
      {R"({"name":"c","type":"FLOAT","mode":"REPEATED"})",
       R"([{"v":"1.5"},{"v":"1000000"},{"v":"0.00001"},{"v":"100000"},{"v":"0.0001"}])",
       "s:1.5,1e+06,1e-05,100000,0.0001"},
      {R"({"name":"c","type":"INTEGER","mode":"REPEATED"})", "[]", "s:"},
      {R"({"name":"c","type":"BOOLEAN","mode":"REPEATED"})", R"([{"v":"true"},{"v":"false"}])", "s:true,false"},
      {R"({"name":"c","type":"TIMESTAMP","mode":"REPEATED"})", R"([{"v":"1704067200000000"},{"v":"1704067200120000"}])",
       "s:2024-01-01 00:00:00 +0000 UTC,2024-01-01 00:00:00.12 +0000 UTC"},
      {R"({"name":"c","type":"DATE","mode":"REPEATED"})", R"([{"v":"2024-01-01"}])", "s:2024-01-01"},
      // Record keys come out sorted, whatever the field order.
      {R"({"name":"c","type":"RECORD","fields":[{"name":"b","type":"INTEGER"},{"name":"a","type":"STRING"}]})",
       R"({"f":[{"v":"2"},{"v":"x"}]})", R"(j:{"a":"x","b":2})"},
      // Arrays inside records are their joined text; records nest as maps;
      // instants are RFC 3339; <, > and & are escaped.
      {R"({"name":"c","type":"RECORD","fields":[{"name":"arr","type":"INTEGER","mode":"REPEATED"},
          {"name":"n","type":"RECORD","fields":[{"name":"z","type":"STRING"}]},{"name":"s","type":"STRING"},
          {"name":"t","type":"TIMESTAMP"},{"name":"f","type":"FLOAT"},{"name":"b","type":"BOOLEAN"}]})",
       R"({"f":[{"v":[{"v":"1"},{"v":"2"}]},{"v":{"f":[{"v":null}]}},{"v":"<&>"},{"v":"1704067200500000"},
          {"v":"2.5"},{"v":"true"}]})",
       R"(j:{"arr":"1,2","b":true,"f":2.5,"n":{"z":null},"s":"\u003c\u0026\u003e","t":"2024-01-01T00:00:00.5Z"})"},
      {R"({"name":"recs","type":"RECORD","mode":"REPEATED","fields":[{"name":"k","type":"STRING"},
          {"name":"vals","type":"FLOAT","mode":"REPEATED"}]})",
       R"([{"v":{"f":[{"v":"a"},{"v":[{"v":"1.5"},{"v":"2"}]}]}},{"v":{"f":[{"v":"b"},{"v":[]}]}}])",
       R"(j:[{"k":"a","vals":"1.5,2"},{"k":"b","vals":""}])"},
      // Nulls at every level.
      {R"({"name":"c","type":"INTEGER"})", "null", "null"},
      {R"({"name":"c","type":"INTEGER","mode":"REPEATED"})", "null", "null"},
      {R"({"name":"c","type":"RECORD","fields":[{"name":"a","type":"STRING"}]})", "null", "null"},
      {R"({"name":"c","type":"RECORD","fields":[{"name":"a","type":"STRING"},{"name":"r","type":"RECORD",
          "fields":[{"name":"x","type":"INTEGER"}]},{"name":"l","type":"INTEGER","mode":"REPEATED"}]})",
       R"({"f":[{"v":null},{"v":null},{"v":null}]})", R"(j:{"a":null,"l":null,"r":null})"},
      {R"({"name":"c","type":"RECORD","mode":"REPEATED","fields":[{"name":"a","type":"STRING"}]})",
       R"([{"v":null},{"v":{"f":[{"v":null}]}}])", R"(j:[null,{"a":null}])"},
      // A float that JSON cannot carry fails the record.
      {R"({"name":"c","type":"RECORD","fields":[{"name":"f","type":"FLOAT"}]})", R"({"f":[{"v":"NaN"}]})",
       "jerr:json: unsupported value: NaN"},
  };
  // Same loop as the scalar table: compare each Describe string and print the case on failure.
  for (const Case& c : cases) EXPECT_EQ(Convert(c.field, c.cell), c.want) << c.field << " " << c.cell;
}

// The scan kind follows the type name and mode. Repeated columns, RECORD and RANGE scan as
// strings. BIGINT, BOOL and lowercase names get none, even though Convert passes BIGINT and BOOL
// through.
TEST(ConvertColumnValue, ScanTypes) {
  struct {
    const char* type;
    bool repeated;
    std::optional<frame::ScanKind> want;
  } cases[] = {
      {"INTEGER", false, frame::ScanKind::kInt64},
      {"INTEGER", true, frame::ScanKind::kString},
      {"FLOAT", false, frame::ScanKind::kFloat64},
      {"NUMERIC", false, frame::ScanKind::kFloat64},
      {"BOOLEAN", false, frame::ScanKind::kBool},
      {"TIMESTAMP", false, frame::ScanKind::kTime},
      {"RECORD", false, frame::ScanKind::kString},
      {"RANGE", false, frame::ScanKind::kString},
      {"BIGINT", false, std::nullopt},
      {"BOOL", false, std::nullopt},
      {"integer", false, std::nullopt},
  };
  for (const auto& c : cases) {
    // Only the name, type and repeated flag are set; the other schema members keep their defaults.
    FieldSchema f{.name = "c", .type = c.type, .repeated = c.repeated};
    EXPECT_EQ(ColumnTypeScanType(f), c.want) << c.type;
  }
  // Unknown names are reported with the name in backquotes.
  EXPECT_EQ(bigqueryTypeOf("BIGINT").error().str(), "unknown column type `BIGINT`");
}

// A scan kind of nullopt reaches the frame as an unsupported column type, and building the scan
// row fails with ColumnTypeNotSupportedError.
TEST(ConvertColumnValue, BigintColumnIsRefusedByTheFramework) {
  FieldSchema f{.name = "n", .type = "BIGINT"};
  frame::ColumnType ct{.database_type_name = f.type, .nullable = true, .scan_kind = ColumnTypeScanType(f)};
  auto row = frame::MakeScanRow({ct}, {"n"}, {});
  ASSERT_FALSE(row);
  EXPECT_NE(As<frame::ColumnTypeNotSupportedError>(row.error()), nullptr) << row.error().str();
}

TEST(ConvertColumnValue, ScanConvertedMatchesConversion) {
  // Row 0 holds one value per column, with an impossible date in column d; row 1 is null in every
  // column.
  const std::string page = R"({"jobComplete":true,"schema":{"fields":[{"name":"i","type":"INTEGER"},
      {"name":"t","type":"TIMESTAMP"},{"name":"d","type":"DATE"},
      {"name":"r","type":"RECORD","fields":[{"name":"b","type":"INTEGER"},{"name":"a","type":"STRING"}]}]},
      "rows":[{"f":[{"v":"5"},{"v":"1000"},{"v":"2024-02-30"},{"v":{"f":[{"v":"2"},{"v":"x"}]}}]},
              {"f":[{"v":null},{"v":null},{"v":null},{"v":null}]}]})";
  std::string bytes = page;
  ResultTable t;
  PageParser p;
  ASSERT_TRUE(p.Parse(bytes, t));
  frame::ScanValue i(frame::ScanKind::kInt64), ts(frame::ScanKind::kTime), d(frame::ScanKind::kString),
      r(frame::ScanKind::kString);
  // Each scan value's kind matches what ColumnTypeScanType would pick for its column.
  ASSERT_TRUE(ScanConverted(t.At(0, 0), t.schema()[0], i).ok());
  ASSERT_TRUE(ScanConverted(t.At(0, 1), t.schema()[1], ts).ok());
  ASSERT_TRUE(ScanConverted(t.At(0, 2), t.schema()[2], d).ok());
  ASSERT_TRUE(ScanConverted(t.At(0, 3), t.schema()[3], r).ok());
  EXPECT_EQ(i.Get<int64_t>(), 5);
  // The TIMESTAMP scan stores nanoseconds, so 1000 µs reads back as 1000000.
  EXPECT_EQ(ts.Get<int64_t>(), 1000000);
  // An impossible date scans as invalid, like a null, rather than failing the scan.
  EXPECT_FALSE(d.valid());  // not a calendar date
  // A record scans as its JSON text, with keys sorted as in Convert.
  EXPECT_EQ(r.Text(), R"({"a":"x","b":2})");
  // A null cell of every type scans successfully but leaves the value invalid.
  for (size_t c = 0; c < 4; ++c) {
    frame::ScanValue v(frame::ScanKind::kString);
    ASSERT_TRUE(ScanConverted(t.At(1, c), t.schema()[c], v).ok());
    EXPECT_FALSE(v.valid()) << c;
  }
}

// Whole plain columns appended at once hold exactly what scanning and
// appending their cells one by one gives: values, nulls as zero values,
// text offsets, and the clamp of instants beyond the nanosecond range.
TEST(AppendPlainColumn, GivesWhatCellByCellAppendsGive) {
  std::string page = R"({"jobComplete":true,"schema":{"fields":[{"name":"i","type":"INTEGER"},
      {"name":"f","type":"FLOAT"},{"name":"n","type":"NUMERIC"},{"name":"b","type":"BOOLEAN"},
      {"name":"t","type":"TIMESTAMP"},{"name":"s","type":"STRING"},{"name":"j","type":"JSON"},
      {"name":"d","type":"DATE"},{"name":"a","type":"INTEGER","mode":"REPEATED"}]},"rows":[)";
  // The nine columns cover each plain scalar kind plus DATE and a repeated column, so both
  // accepted and refused columns are exercised.
  const int kRows = 70;  // validity crosses a 64-bit word
  for (int r = 0; r < kRows; ++r) {
    // Every row with r % 3 == 1 is null in the first eight columns; the repeated column's cell is
    // never null.
    auto cell = [&](const std::string& v) { return r % 3 == 1 ? std::string(R"({"v":null})") : R"({"v":)" + v + "}"; };
    // Row 5 (5 % 3 == 2, so not null) holds 9999-12-31, the only instant in the page beyond
    // nanosecond storage. Every other row holds 1700000000000000 + r µs.
    const std::string ts = r == 5 ? "253402300799999999" : std::to_string(int64_t{1700000000000000} + r);
    // Integers run from -30 upward, so negative values are included. Strings are empty when r % 5
    // == 0 but not null, as at row 0. Text includes a two-byte character, so byte offsets differ
    // from character counts.
    page += std::string(r > 0 ? "," : "") + R"({"f":[)" + cell('"' + std::to_string(r - 30) + '"') + "," +
            cell('"' + std::to_string(r) + ".25\"") + "," + cell(R"("-1.5")") + "," +
            cell(r % 2 == 0 ? R"("true")" : R"("false")") + "," + cell('"' + ts + '"') + "," +
            cell(r % 5 == 0 ? R"("")" : R"("é-)" + std::to_string(r) + '"') + "," + cell(R"("{\"k\":1}")") + "," +
            cell(R"("2024-01-02")") + R"(,{"v":[{"v":"1"}]}]})";
  }
  page += "]}";
  ResultTable t;
  PageParser p;
  auto parsed = p.Parse(page, t);
  ASSERT_TRUE(parsed) << parsed.error().str();
  ASSERT_EQ(t.num_rows(), static_cast<uint64_t>(kRows));

  // These are the scan kinds each column is held as, in schema order; the repeated INTEGER column
  // is paired with kInt64.
  const std::vector<frame::ScanKind> held = {
      frame::ScanKind::kInt64,  frame::ScanKind::kFloat64, frame::ScanKind::kFloat64,
      frame::ScanKind::kBool,   frame::ScanKind::kTime,    frame::ScanKind::kString,
      frame::ScanKind::kString, frame::ScanKind::kString,  frame::ScanKind::kInt64};
  // Counts of all 70 rows, 65 rows (still past the word boundary and row 5) and 0 rows test full,
  // partial and empty appends.
  for (uint64_t count : {uint64_t{70}, uint64_t{65}, uint64_t{0}}) {
    for (size_t c = 0; c < t.num_columns(); ++c) {
      SCOPED_TRACE(testing::Message() << "column " << t.schema()[c].name << ", " << count << " rows");
      // Each vector takes the nullable frame type of its held scan kind.
      const frame::FieldType type = frame::NullableType(frame::ScanFieldType(held[c]));
      frame::Vector bulk(type);
      // Each append works on a fresh copy, so the original t stays intact for the cell-by-cell
      // scans and the final check.
      ResultTable copy = t;  // the bulk append takes text over
      uint64_t bulk_clamped = 0, cell_clamped = 0;
      const bool plain =
          AppendPlainColumn(copy.mutable_columns()[c], t.schema()[c], count, held[c], bulk, &bulk_clamped);
      // Only the first seven columns (INTEGER to JSON) are taken in bulk. DATE, which needs
      // validating, and the repeated column are refused.
      EXPECT_EQ(plain, c < 7);
      if (!plain) {
        // A refused column appends nothing, so the caller can fall back to per-cell scanning with
        // an empty vector.
        EXPECT_EQ(bulk.Len(), 0U);
        continue;
      }
      frame::Vector cells(type);
      // The reference vector is built the per-cell way: invalid scans append null, text appends
      // its bytes, and everything else appends its value.
      for (uint64_t r = 0; r < count; ++r) {
        frame::ScanValue v(held[c]);
        ASSERT_TRUE(ScanConverted(t.At(r, c), t.schema()[c], v, &cell_clamped).ok());
        if (!v.valid()) {
          cells.AppendNull();
        } else if (held[c] == frame::ScanKind::kString) {
          cells.AppendBytes(v.Text());
        } else {
          cells.Append(v.ToValue());
        }
      }
      ASSERT_EQ(bulk.Len(), cells.Len());
      // Row 5's year 9999 is the one instant beyond frame storage.
      EXPECT_EQ(bulk_clamped, c == 4 && count > 5 ? 1u : 0u);
      // Both paths must count the same clamps, not just hold the same stored values.
      EXPECT_EQ(bulk_clamped, cell_clamped);
      for (size_t r = 0; r < count; ++r) EXPECT_EQ(bulk.At(r), cells.At(r)) << r;
      EXPECT_TRUE(std::ranges::equal(bulk.Validity(), cells.Validity()));
      if (held[c] == frame::ScanKind::kString) {
        // Matching offsets and data bytes means empty strings and nulls take the same space in
        // both vectors.
        EXPECT_TRUE(std::ranges::equal(bulk.Offsets(), cells.Offsets()));
        EXPECT_EQ(bulk.Data(), cells.Data());
      } else if (held[c] == frame::ScanKind::kBool) {
        EXPECT_TRUE(std::ranges::equal(bulk.Fixed<uint8_t>(), cells.Fixed<uint8_t>()));
      } else {  // the bits of every slot, null ones included
        EXPECT_TRUE(std::ranges::equal(bulk.Fixed<int64_t>(), cells.Fixed<int64_t>()));
      }
    }
  }
  // The source table still holds the unclamped microseconds, so clamping happens only in the
  // vector being filled.
  EXPECT_EQ(t.At(5, 4).timestamp_micros(), 253402300799999999);
}

// Columns the bulk append does not take leave the field untouched.
TEST(AppendPlainColumn, RefusesWhatItCannotGiveAsScanned) {
  // The column is a one-row INTEGER column holding 7.
  ResultTable t = OneCell(R"({"name":"i","type":"INTEGER"})", R"("7")");
  struct Case {
    frame::ScanKind held;
    frame::FieldType type;
    uint64_t count;
  };
  // These cases use a held kind that does not match the column, a vector type that is not
  // nullable, a vector type that differs from the held kind, and a count beyond the table's single
  // row. Each must be refused.
  for (const Case& k : {Case{frame::ScanKind::kFloat64, frame::FieldType::kNullableFloat64, 1},
                        Case{frame::ScanKind::kInt64, frame::FieldType::kInt64, 1},
                        Case{frame::ScanKind::kInt64, frame::FieldType::kNullableFloat64, 1},
                        Case{frame::ScanKind::kInt64, frame::FieldType::kNullableInt64, 2}}) {
    frame::Vector v(k.type);
    EXPECT_FALSE(AppendPlainColumn(t.mutable_columns()[0], t.schema()[0], k.count, k.held, v));
    // A refusal leaves the target vector as empty as it started.
    EXPECT_EQ(v.Len(), 0U);
  }
}

}  // namespace
}  // namespace vbq::bigquery
