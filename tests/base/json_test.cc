/*
 * Tests the JSON layer. Parse is checked with its nesting limit. ObjectReader copies named members
 * into typed fields and reports a type mismatch as an error naming the field's dotted path. The
 * writers tested are Dump, AppendString, AppendDouble and the streaming Writer. ReadSettings shows
 * the reading pattern: chained Read calls on one reader, an Object call for a nested member, and
 * one error() check at the end.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vbq::json {
namespace {

// Defaults differ from zero where it matters (auth "unset", max_bytes -1), so a test can tell a
// field left alone from one overwritten.
struct Settings {
  std::string auth = "unset";
  bool flag = false;
  int64_t max_bytes = -1;
  int32_t small = 0;
  double ratio = 0;
  std::vector<std::string> list;
  std::map<std::string, std::string> labels;
  std::string nested_name;
};

// A Parse failure returns before any reading. Otherwise the Read chain runs without checks between
// calls, and the result is whatever the reader's error holds afterwards.
Error ReadSettings(std::string_view text, Settings* s) {
  auto doc = Parse(text);
  if (!doc) return doc.error();
  ObjectReader r(*doc, "settings");
  r.Read("authenticationType", &s->auth)
      .Read("flag", &s->flag)
      .Read("maxBytesBilled", &s->max_bytes)
      .Read("small", &s->small)
      .Read("ratio", &s->ratio)
      .Read("list", &s->list)
      .Read("labels", &s->labels)
      .Object("nested", [&](ObjectReader& n) { n.Read("name", &s->nested_name); });
  return r.error();
}

TEST(JsonReadTest, HostConventions) {
  Settings s;
  // Key matching ignores case, unknown keys are skipped, 1e3 fills an int64 because it is whole,
  // and a null array element becomes an empty string.
  ASSERT_TRUE(ReadSettings(R"({"AUTHENTICATIONTYPE":"jwt","FLAG":true,"maxbytesbilled":1e3,"unknown":[1,2],
    "ratio":0.5,"list":["a",null],"labels":{"k":"v"},"Nested":{"NAME":"n"},"small":null})",
                           &s)
                  .ok());
  EXPECT_EQ(s.auth, "jwt");
  EXPECT_TRUE(s.flag);
  EXPECT_EQ(s.max_bytes, 1000);
  EXPECT_EQ(s.small, 0);  // null leaves the zero value
  EXPECT_EQ(s.ratio, 0.5);
  EXPECT_EQ(s.list, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(s.labels.at("k"), "v");
  EXPECT_EQ(s.nested_name, "n");

  // An exact match wins over a case-insensitive one.
  Settings t;
  ASSERT_TRUE(ReadSettings(R"({"FLAG":false,"flag":true})", &t).ok());
  EXPECT_TRUE(t.flag);
}

TEST(JsonReadTest, WrongTypesFailClearly) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"authenticationType":5})", "cannot read number into field settings.authenticationType of type string"},
      {R"({"flag":"true"})", "cannot read string into field settings.flag of type bool"},
      {R"({"maxBytesBilled":1.5})", "cannot read number into field settings.maxBytesBilled of type int64"},
      {R"({"small":3000000000})", "cannot read number into field settings.small of type int32"},
      {R"({"list":[1]})", "cannot read number into field settings.list of type []string"},
      {R"({"nested":{"name":true}})", "cannot read bool into field settings.nested.name of type string"},
      {R"({"nested":[]})", "cannot read array into settings.nested: expected an object"},
      {R"([1,2])", "cannot read array into settings: expected an object"},
  };
  for (const auto& c : cases) {
    Settings s;
    Error e = ReadSettings(c.text, &s);
    EXPECT_EQ(e.str(), c.error) << c.text;
  }
  Settings s;
  Error bad = ReadSettings("{\"a\":", &s);
  // rfind at position 0 checks only that the message begins with "invalid JSON: ". The rest comes
  // from the parser.
  EXPECT_EQ(bad.str().rfind("invalid JSON: ", 0), 0u) << bad.str();
}

// Nested(2) is "[[1]]". Other open and close strings build object chains, and an empty close
// leaves every level open.
std::string Nested(int depth, std::string_view open = "[", std::string_view close = "]") {
  std::string out;
  for (int i = 0; i < depth; ++i) out += open;
  out += "1";
  for (int i = 0; i < depth; ++i) out += close;
  return out;
}

TEST(JsonReadTest, NestingIsBounded) {
  // Exactly kMaxDepth levels is accepted. Each repeat of {"a":[ opens two levels, so kMaxDepth/2
  // repeats reach the same depth.
  EXPECT_TRUE(Parse(Nested(kMaxDepth)));
  EXPECT_TRUE(Parse(Nested(kMaxDepth / 2, R"({"a":[)", "]}")));
  for (const std::string& deep :
       {Nested(kMaxDepth + 1), Nested(100000, R"({"a":)", "}"), Nested(kMaxDepth, "[", "") + Nested(2)}) {
    auto doc = Parse(deep);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().str(), "invalid JSON: nested deeper than 512 levels");
  }
  // Brackets inside strings (escaped quotes included) are not nesting.
  const std::string in_string = "[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]";
  auto doc = Parse(in_string);
  ASSERT_TRUE(doc) << doc.error().str();
  // 1000 brackets, the escaped quote read as one character, and 1000 braces give 2001 characters.
  EXPECT_EQ((*doc)[0].get<std::string>().size(), 2001u);
  // Deep nesting a level at a time, closed each time, stays shallow.
  std::string wide = "[";
  // 10000 sibling "[[]]" elements inside one array reach only three open levels, because depth
  // counts levels open at once, not brackets in total.
  for (int i = 0; i < 10000; ++i) wide += i == 0 ? "[[]]" : ",[[]]";
  EXPECT_TRUE(Parse(wide + "]"));
}

TEST(JsonWriteTest, EscapesAndSortsKeys) {
  Json doc = {{"zeta", "<a href=\"x\">&</a>"}, {"alpha", {1, 2.5, nullptr, true}}, {"mid", "line\nnext\ttab\x01"}};
  auto text = Dump(doc);
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"({"alpha":[1,2.5,null,true],"mid":"line\nnext\ttab\u0001","zeta":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e"})");

  std::string out;
  AppendString(out, "ok \xE2\x80\xA8 bad\xFF\xF5\x80\x80 \xED\xA0\x80 end \xC3\xA9");
  EXPECT_EQ(out, "\"ok \\u2028 bad\\ufffd\\ufffd\\ufffd\\ufffd \\ufffd\\ufffd\\ufffd end \xC3\xA9\"");

  // NaN has no JSON form, so Dump fails rather than emit text.
  EXPECT_FALSE(Dump(Json(std::nan(""))));
}

TEST(JsonWriteTest, ShortestRoundTripFloats) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{0, "0"},
               {-0.0, "-0"},
               {1, "1"},
               {100, "100"},
               {0.1, "0.1"},
               {1.0 / 3, "0.3333333333333333"},
               {1e20, "100000000000000000000"},
               {1e21, "1e+21"},
               {1.5e-7, "1.5e-7"},
               {1e-6, "0.000001"},
               {123456789.125, "123456789.125"},
               {std::numeric_limits<double>::max(), "1.7976931348623157e+308"}};
  // Shortest text that reads back to the same double. Plain decimals are used up to 1e20 and
  // exponents from 1e21. 1e-6 is still plain, while 1.5e-7 switches to an exponent with no
  // padding.
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendDouble(out, c.v));
    EXPECT_EQ(out, c.text);
  }
  std::string out;
  // A failed append of infinity leaves out unchanged.
  EXPECT_FALSE(AppendDouble(out, std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(out.empty());
}

TEST(JsonWriteTest, StreamingWriter) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(-1);
  w.Uint(18446744073709551615ull);
  w.Double(0.25);
  // Double returns false for NaN yet still writes null in its place, as the expected output shows,
  // so the array stays well formed.
  EXPECT_FALSE(w.Double(std::nan("")));
  w.EndArray();
  w.Key("b");
  w.BeginObject();
  w.EndObject();
  w.Key("c&");
  // Raw inserts its text as is, with no escaping or validation shown.
  w.Raw("{\"x\":1}");
  w.EndObject();
  EXPECT_EQ(out, R"({"a":[-1,18446744073709551615,0.25,null],"b":{},"c\u0026":{"x":1}})");
}

}  // namespace
}  // namespace vbq::json
