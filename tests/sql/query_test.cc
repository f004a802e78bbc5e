/*
 * Checks how GetQuery decodes a panel query's JSON into Query, how its failures are classified,
 * and how ApplyHeaders writes forwarded HTTP headers into connection_args. DQ wraps the JSON with
 * a fixed ref id, point count and interval, so the tests can check that those fields are copied
 * onto the result. Header injection is tested both directly and through GetQuery, where it happens
 * only when the third argument is true.
 */
#include "sql/query.h"

#include <gtest/gtest.h>

#include "model/error_source.h"

namespace vbq::sql {
namespace {

model::DataQuery DQ(std::string json) {
  model::DataQuery dq;
  dq.ref_id = "A";
  dq.json = std::move(json);
  dq.max_data_points = 100;
  dq.interval = std::chrono::seconds(5);
  return dq;
}

// Format accepts names in any case with blanks trimmed, digit strings, and null or empty as 0; key
// matching ignores case too. Integers above 4 fail the range check, while negative, fractional or
// exponent numbers fail as a type mismatch. Every failing case here is a downstream error that
// wraps kErrUnmarshalQuery.
TEST(QueryTest, Decoding) {
  struct Case {
    const char* json;
    int format;  // -1: fails
    const char* error;
  } cases[] = {
      {R"({"rawSql":"SELECT 1"})", 0, ""},
      {R"({"format":"Multi"})", 4, ""},
      {R"({"format":"  TABLE "})", 1, ""},
      {R"({"format":"traces"})", 3, ""},
      {R"({"format":"2"})", 2, ""},
      {R"({"format":null})", 0, ""},
      {R"({"format":""})", 0, ""},
      {R"({"FORMAT":1})", 1, ""},
      {R"({"format":"trace"})", -1, "error unmarshaling query JSON to the Query Model: invalid format value: trace"},
      {R"({"format":7})", -1, "error unmarshaling query JSON to the Query Model: invalid format value: 7 (max: 4)"},
      {R"({"format":-1})", -1,
       "error unmarshaling query JSON to the Query Model: cannot read number into field format of type string"},
      {R"({"format":1.0})", -1,
       "error unmarshaling query JSON to the Query Model: cannot read number into field format of type string"},
      {R"({"format":1e0})", -1,
       "error unmarshaling query JSON to the Query Model: cannot read number into field format of type string"},
      {R"({"rawSql":5})", -1,
       "error unmarshaling query JSON to the Query Model: cannot read number into field rawSql of type string"},
      {R"([1])", -1,
       "error unmarshaling query JSON to the Query Model: cannot read array into the query: expected an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto q = GetQuery(DQ(c.json));
    if (c.format < 0) {
      ASSERT_FALSE(q);
      EXPECT_EQ(q.error().str(), c.error);
      EXPECT_TRUE(model::IsDownstreamError(q.error()));
      EXPECT_TRUE(Is(q.error(), kErrUnmarshalQuery));
      continue;
    }
    ASSERT_TRUE(q) << q.error().str();
    EXPECT_EQ(static_cast<int>(q->format), c.format);
  }

  auto q = GetQuery(DQ(R"({"rawSql":"SELECT 1","connectionArgs":{"b":1, "a":"x"},"fillMode":{"MODE":2,"value":3.5},
                         "table":"t","column":"c","schema":"s","extra":true})"));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->raw_sql, "SELECT 1");
  // Kept byte for byte: connections are keyed by these bytes.
  EXPECT_EQ(q->connection_args, R"({"b":1, "a":"x"})");
  // The key matches in any case, with a space before the colon, and the raw value is kept even as
  // an array whose string holds a brace and an escaped quote.
  auto folded = GetQuery(DQ(R"({"ConnectionArgs" : [1, {"s":"}\"]"}] ,"rawSql":"x"})"));
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->connection_args, R"([1, {"s":"}\"]"}])");
  ASSERT_TRUE(q->fill_missing);
  EXPECT_EQ(q->fill_missing->mode, frame::FillMode::kValue);
  EXPECT_EQ(q->fill_missing->value, 3.5);
  EXPECT_EQ(q->ref_id, "A");
  EXPECT_EQ(q->max_data_points, 100);
  EXPECT_EQ(q->interval, std::chrono::seconds(5));
  EXPECT_EQ(q->WithSQL("SELECT 2").raw_sql, "SELECT 2");
  EXPECT_EQ(q->WithSQL("SELECT 2").table, "t");

  auto bare = GetQuery(DQ(R"({"rawSql":"x"})"));
  EXPECT_FALSE(bare->connection_args);
  EXPECT_FALSE(bare->fill_missing);
  // Absent connectionArgs encodes as null, and the format is written as a number.
  EXPECT_EQ(*bare->ToJSON(), R"({"connectionArgs":null,"format":0,"rawSql":"x"})");

  // The framework flavour marks the failure as the plugin's too.
  auto failed = GetQuery(DQ("{"), {}, false);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(model::HasSource(failed.error(), "plugin"));
  EXPECT_TRUE(model::HasSource(failed.error(), "downstream"));
}

TEST(QueryTest, HeaderInjection) {
  model::HTTPHeader headers{{"Authorization", {"Bearer <t>"}}, {"X-Id-Token", {"a", "b"}}};
  const std::string encoded = R"({"Authorization":["Bearer \u003ct\u003e"],"X-Id-Token":["a","b"]})";
  struct Case {
    std::optional<std::string> args;
    std::optional<std::string> want;
  } cases[] = {
      {std::nullopt, R"({"vantora-http-headers":)" + encoded + "}"},
      {"  ", R"({"vantora-http-headers":)" + encoded + "}"},
      {R"({ "b" : 1 })", R"({"b" : 1,"vantora-http-headers":)" + encoded + "}"},
      // The key anywhere (here in a value) takes the slow path: re-encoded, sorted.
      {R"({"z":"vantora-http-headers","vantora-http-headers":{"old":1},"a":2})",
       R"({"a":2,"vantora-http-headers":)" + encoded + R"(,"z":"vantora-http-headers"})"},
      // Not an object: left as it was.
      {"[1,2]", "[1,2]"},
  };
  // Absent or blank args become a fresh object. An object without the key gets it appended before
  // its closing brace, with the rest kept byte for byte, as in {"b" : 1,...}.
  for (const auto& c : cases) {
    Query q;
    q.connection_args = c.args;
    ApplyHeaders(q, headers);
    EXPECT_EQ(q.connection_args, c.want) << c.args.value_or("<absent>");
  }
  // Through GetQuery only when the driver forwards headers.
  auto q = GetQuery(DQ(R"({"connectionArgs":{}})"), headers, true);
  EXPECT_EQ(q->connection_args, R"({"vantora-http-headers":)" + encoded + "}");
  auto off = GetQuery(DQ(R"({"connectionArgs":{}})"), headers, false);
  EXPECT_EQ(off->connection_args, "{}");
}

}  // namespace
}  // namespace vbq::sql
