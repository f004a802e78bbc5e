/*
 * Tests JSON writing and reading for field configs, notices and frame meta. The writers produce
 * compact text with members in a fixed order, leave absent members out and escape <, > and &. A
 * value with no JSON form makes the writer fail without touching the output buffer. The readers
 * take the written text back to an equal value and report errors that name the offending field
 * path and type. Doc parses test input, and ExpectConfigForm checks both directions at once.
 */
#include "frame/meta_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vbq::frame {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// On a parse failure it records an error and returns a default Json, so the reader under test
// still runs.
json::Json Doc(std::string_view text) {
  auto doc = json::Parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return doc ? *doc : json::Json();
}

// Writes, checks the exact text, reads back and checks equality.
void ExpectConfigForm(const FieldConfig& config, std::string_view want) {
  auto text = FieldConfigJSON(config);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text, want);
  auto back = ParseFieldConfig(Doc(*text));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Checks that the parsed config equals the original, so nothing is lost between writing and
  // reading.
  EXPECT_EQ(*back, config) << *text;
}

FieldConfig FullConfig() {
  FieldConfig c;
  c.display_name = "Speed <km/h>";
  c.display_name_from_ds = "ds";
  c.path = "p";
  c.description = "d";
  c.filterable = false;  // present: written although false
  c.writeable = true;
  c.unit = "velocitykmh";
  c.decimals = 0;  // present: written although 0
  c.min = ConfFloat64{-1.5};
  // Written as 1e+21, the exponent form used for large magnitudes.
  c.max = ConfFloat64{1e21};
  c.interval = 0.25;
  // Value options are written sorted by key, so "a" comes before "b" even though "b" is listed
  // first.
  c.mappings = {
      ValueMapper{{{"b", {.text = "B"}}, {"a", {.text = "A", .color = "red", .index = 2}}}},
      RangeValueMapper{ConfFloat64{0}, ConfFloat64{10}, {.color = "green"}},
      RangeValueMapper{std::nullopt, ConfFloat64{5}, {.index = 1}},
      SpecialValueMapper{"null", {.text = "none"}},
  };
  // The -Inf step is written with "value":null, and its empty state is left out.
  c.thresholds = ThresholdsConfig{"absolute", {{ConfFloat64{-kInf}, "green", ""}, {ConfFloat64{80}, "red", "bad"}}};
  c.color = json::Json{{"mode", "fixed"}};
  c.links = {DataLink{"t", true, "http://x/?a=1&b=2", json::Json{{"query", 1}}}, DataLink{"", false, "u", {}}};
  c.no_value = "-";
  // Empty lists inside the enum config are omitted, so only "text" and "icon" appear.
  c.type_config = FieldTypeConfig{EnumFieldConfig{{"lo", "hi"}, {}, {"up"}, {}}};
  c.custom = json::Json{{"k", json::Json::array({1, "two"})}};
  return c;
}

TEST(FieldConfigJSONTest, FullFormAndRoundTrip) {
  ExpectConfigForm(FullConfig(),
                   R"({"displayName":"Speed \u003ckm/h\u003e","displayNameFromDS":"ds","path":"p","description":"d",)"
                   R"("filterable":false,"writeable":true,"unit":"velocitykmh","decimals":0,"min":-1.5,"max":1e+21,)"
                   R"("interval":0.25,"mappings":[)"
                   R"({"type":"value","options":{"a":{"text":"A","color":"red","index":2},"b":{"text":"B"}}},)"
                   R"({"type":"range","options":{"from":0,"to":10,"result":{"color":"green"}}},)"
                   R"({"type":"range","options":{"to":5,"result":{"index":1}}},)"
                   R"({"type":"special","options":{"match":"null","result":{"text":"none"}}}],)"
                   R"("thresholds":{"mode":"absolute","steps":[{"value":null,"color":"green"},)"
                   R"({"value":80,"color":"red","state":"bad"}]},"color":{"mode":"fixed"},)"
                   R"("links":[{"title":"t","targetBlank":true,"url":"http://x/?a=1\u0026b=2","internal":{"query":1}},)"
                   R"({"url":"u"}],"noValue":"-","type":{"enum":{"text":["lo","hi"],"icon":["up"]}},)"
                   R"("custom":{"k":[1,"two"]}})");
}

TEST(FieldConfigJSONTest, EmptyMembersAreLeftOut) {
  ExpectConfigForm(FieldConfig{}, "{}");
  FieldConfig c;
  // Present but empty members are still written, unlike absent ones.
  c.type_config = FieldTypeConfig{};
  c.thresholds = ThresholdsConfig{};
  ExpectConfigForm(c, R"({"thresholds":{"mode":"","steps":[]},"type":{}})");
}

// Non-finite ConfFloat64 values are written as null, and null reads as -Inf.
TEST(FieldConfigJSONTest, ConfFloat64SpecialValues) {
  // NaN, Inf and -Inf all become null, and null reads back as -Inf, so only -Inf round-trips
  // exactly.
  for (double v : {std::nan(""), kInf, -kInf}) {
    FieldConfig c;
    c.SetMin(v).SetMax(2.5);
    auto text = FieldConfigJSON(c);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, R"({"min":null,"max":2.5})");
    auto back = ParseFieldConfig(Doc(*text));
    ASSERT_TRUE(back.has_value());
    ASSERT_TRUE(back->min.has_value());
    EXPECT_EQ(back->min->value, -kInf);
  }
  // Shortest round-trip numbers.
  for (double v : {0.1, 1e-7, 123456.789, -5e-324, 1.7976931348623157e308}) {
    FieldConfig c;
    c.SetMin(v);
    // Each value is written in the shortest form that reads back to the same double.
    auto back = ParseFieldConfig(Doc(*FieldConfigJSON(c)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->min->value, v);
  }
}

TEST(FieldConfigJSONTest, Thresholds) {
  struct Case {
    const char* step;
    double value;
    std::string color;
    const char* error;
  };
  // A missing, null or string value all read as -Inf; key matching ignores case ("Color"); an
  // unknown key inside a step is an error.
  const Case cases[] = {
      {R"({})", -kInf, "", nullptr},
      {R"({"value":null,"color":"a"})", -kInf, "a", nullptr},
      {R"({"value":"12"})", -kInf, "", nullptr},  // only numbers count
      {R"({"value":12,"Color":"b","state":"s"})", 12, "b", nullptr},
      {R"({"value":1,"other":true})", 0, "", "unexpected field: other"},
      {R"({"color":3})", 0, "", "cannot read number into field FieldConfig.thresholds.steps.color of type string"},
  };
  for (const Case& c : cases) {
    // Each step is wrapped in a thresholds object whose mode must survive the read.
    auto config =
        ParseFieldConfig(Doc(std::string(R"({"thresholds":{"mode":"percentage","steps":[)") + c.step + "]}}"));
    if (c.error != nullptr) {
      ASSERT_FALSE(config.has_value()) << c.step;
      EXPECT_EQ(config.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(config.has_value()) << c.step << ": " << config.error().message();
    ASSERT_EQ(config->thresholds->steps.size(), 1u);
    EXPECT_EQ(config->thresholds->mode, "percentage");
    EXPECT_EQ(config->thresholds->steps[0].value.value, c.value) << c.step;
    EXPECT_EQ(config->thresholds->steps[0].color, c.color) << c.step;
  }
}

TEST(FieldConfigJSONTest, ReaderConventionsAndErrors) {
  // At the top level, key case is ignored, unknown members are skipped, and null leaves an
  // optional empty; a null range "from" reads as -Inf while a missing "to" stays absent.
  auto c = ParseFieldConfig(Doc(R"({"DISPLAYNAME":"x","decimals":3,"unknown":{"a":1},"filterable":null,
    "mappings":[{"type":"range","options":{"from":null}}]})"));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->display_name, "x");
  EXPECT_EQ(c->decimals, uint16_t{3});
  EXPECT_FALSE(c->filterable.has_value());
  const auto& range = std::get<RangeValueMapper>(c->mappings.at(0));
  EXPECT_EQ(range.from->value, -kInf);
  EXPECT_FALSE(range.to.has_value());

  // decimals must be a whole number within uint16 range (70000 exceeds 65535).
  const std::pair<const char*, const char*> bad[] = {
      {R"({"decimals":70000})", "cannot read number into field FieldConfig.decimals of type uint16"},
      {R"({"decimals":1.5})", "cannot read number into field FieldConfig.decimals of type uint16"},
      {R"({"filterable":"yes"})", "cannot read string into field FieldConfig.filterable of type bool"},
      {R"({"min":"1"})", "cannot read string into field FieldConfig.min of type ConfFloat64"},
      {R"({"color":[1]})", "cannot read array into field FieldConfig.color of type map[string]interface {}"},
      {R"({"mappings":[{"type":"regex","options":{}}]})", "unknown value mapping type: regex"},
      {R"({"mappings":{}})", "cannot read object into field FieldConfig.mappings of type ValueMappings"},
      {R"([1])", "cannot read array into FieldConfig: expected an object"},
  };
  for (const auto& [text, want] : bad) {
    auto r = ParseFieldConfig(Doc(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), want) << text;
  }
}

TEST(FieldConfigJSONTest, ValuesWithoutJSONFormFail) {
  FieldConfig interval;
  interval.interval = std::nan("");
  FieldConfig custom;
  custom.custom = json::Json{{"x", std::nan("")}};
  for (const FieldConfig& c : {interval, custom}) {
    std::string out = "prefix";
    // On failure, the buffer keeps exactly what it held before the call.
    Error e = AppendFieldConfigJSON(out, c);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(out, "prefix");  // nothing half-written
  }
  std::string out;
  EXPECT_EQ(AppendFieldConfigJSON(out, interval).message(), "json: unsupported value: NaN");
}

TEST(NoticeJSONTest, Forms) {
  // Severity and text are always written; link is omitted when empty, and inspect when it is
  // kNone; kData is written as 3.
  const std::pair<Notice, const char*> cases[] = {
      {Notice{}, R"({"severity":"info","text":""})"},
      {Notice{NoticeSeverity::kWarning, "w", "", InspectType::kData},
       R"({"severity":"warning","text":"w","inspect":3})"},
      {Notice{NoticeSeverity::kError, "e <1>", "/l", InspectType::kNone},
       R"({"severity":"error","text":"e \u003c1\u003e","link":"/l"})"},
  };
  for (const auto& [notice, want] : cases) {
    std::string out;
    ASSERT_TRUE(AppendNoticeJSON(out, notice).ok());
    EXPECT_EQ(out, want);
    auto back = ParseNotice(Doc(out));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, notice);
  }
}

TEST(NoticeJSONTest, SeverityErrors) {
  auto bad = ParseNotice(Doc(R"({"severity":"fatal","text":"x"})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "unrecognized notice severity fatal");
  // Severity names must match exactly, including case.
  EXPECT_FALSE(ParseNotice(Doc(R"({"severity":"Warning"})")).has_value());  // texts are exact
  auto number = ParseNotice(Doc(R"({"severity":1})"));
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().message(), "cannot read number into field Notice.severity of type string");
}

TEST(FrameMetaJSONTest, EmptyMetaKeepsTypeVersion) {
  // An empty meta still writes typeVersion.
  auto text = FrameMetaJSON(FrameMeta{});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"typeVersion":[0,0]})");
}

TEST(FrameMetaJSONTest, FullFormAndRoundTrip) {
  FrameMeta m;
  m.type = std::string(kFrameTypeTimeSeriesMulti);
  m.type_version = {0, 1};
  m.path = "a/b";
  m.path_separator = "/";
  m.custom = json::Json::array({1, nullptr});
  FieldConfig stat_config;
  stat_config.display_name = "rows";
  stat_config.unit = "short";
  // A stat's config members are written inline with "value" last; an empty config gives
  // {"value":0}.
  m.stats = {QueryStat{stat_config, 42}, QueryStat{{}, 0}};
  m.notices = {Notice{NoticeSeverity::kWarning, "slow", "", InspectType::kStats}};
  m.channel = "ch";
  m.preferred_visualization = std::string(kVisTypeTable);
  m.preferred_visualization_plugin_id = "plug";
  m.executed_query_string = "SELECT a FROM t WHERE x < 1 & y > 2";
  m.data_topic = "annotations";
  // Written as an array of row field indices and read back unchanged.
  m.unique_row_id_fields = {0, 2};

  auto text = FrameMetaJSON(m);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text,
            R"({"type":"timeseries-multi","typeVersion":[0,1],"path":"a/b","pathSeparator":"/","custom":[1,null],)"
            R"("stats":[{"displayName":"rows","unit":"short","value":42},{"value":0}],)"
            R"("notices":[{"severity":"warning","text":"slow","inspect":4}],"channel":"ch",)"
            R"("preferredVisualisationType":"table","preferredVisualisationPluginId":"plug",)"
            R"("executedQueryString":"SELECT a FROM t WHERE x \u003c 1 \u0026 y \u003e 2",)"
            R"("dataTopic":"annotations","uniqueRowIdFields":[0,2]})");
  auto back = ParseFrameMeta(Doc(*text));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, m);
}

TEST(FrameMetaJSONTest, ReaderErrors) {
  // typeVersion must be an array of non-negative integers, and uniqueRowIdFields must be whole
  // numbers.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"notices":[{"severity":"debug"}]})", "unrecognized notice severity debug"},
      {R"({"typeVersion":"0.1"})", "cannot read string into field FrameMeta.typeVersion of type FrameTypeVersion"},
      {R"({"typeVersion":[-1,0]})", "cannot read number into field FrameMeta.typeVersion of type uint"},
      {R"({"stats":[{"value":"x"}]})", "cannot read string into field FrameMeta.stats.value of type float64"},
      {R"({"uniqueRowIdFields":[0.5]})", "cannot read number into field FrameMeta.uniqueRowIdFields of type int"},
  };
  for (const auto& [text, want] : bad) {
    auto r = ParseFrameMeta(Doc(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), want) << text;
  }
}

TEST(FrameMetaJSONTest, ValuesWithoutJSONFormFail) {
  FrameMeta stat;
  stat.stats = {QueryStat{{}, kInf}};
  auto r = FrameMetaJSON(stat);
  ASSERT_FALSE(r.has_value());
  // Infinite stat values and non-finite custom JSON both make the whole meta unwritable.
  EXPECT_EQ(r.error().message(), "json: unsupported value: +Inf");
  FrameMeta custom;
  custom.custom = json::Json(-kInf);
  EXPECT_FALSE(FrameMetaJSON(custom).has_value());
}

}  // namespace
}  // namespace vbq::frame
