#include "base/strings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "base/time.h"

namespace vbq {
namespace {

TEST(StringsTest, IntegersAreTheWholeText) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
    const char* error;
  };
  const Case cases[] = {
      {"42", true, 42, ""},
      {"-9223372036854775808", true, INT64_MIN, ""},
      {"9223372036854775808", false, 0, R"(parsing "9223372036854775808": value out of range)"},
      {"", false, 0, R"(parsing "": invalid syntax)"},
      {"+1", false, 0, R"(parsing "+1": invalid syntax)"},
      {" 1", false, 0, R"(parsing " 1": invalid syntax)"},
      {"1x", false, 0, R"(parsing "1x": invalid syntax)"},
  };
  for (const Case& c : cases) {
    auto r = ParseInt<int64_t>(c.text);
    int64_t out = 7;
    EXPECT_EQ(TryParseInt(c.text, &out), c.ok) << c.text;
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(*r, c.value);
      EXPECT_EQ(out, c.value);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(out, 7) << "unchanged on failure";
    }
  }
  int8_t small = 0;
  EXPECT_FALSE(TryParseInt("128", &small));
  EXPECT_TRUE(TryParseInt("-128", &small));
}

TEST(TimeTest, RFC3339WithMilliseconds) {
  using namespace std::chrono;
  const system_clock::time_point base = sys_days{2024y / 1 / 2} + 3h + 4min + 5s;
  EXPECT_EQ(FormatRFC3339Millis(base), "2024-01-02T03:04:05Z");
  EXPECT_EQ(FormatRFC3339Millis(base + 123ms + 999us), "2024-01-02T03:04:05.123Z");
  EXPECT_EQ(FormatRFC3339Millis(base + 500ms), "2024-01-02T03:04:05.5Z");
  EXPECT_EQ(FormatRFC3339Millis(base + 20ms), "2024-01-02T03:04:05.02Z");
  EXPECT_EQ(FormatRFC3339Millis(sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 999ms), "1969-12-31T23:59:59.999Z");
}

TEST(TimeTest, RFC3339InstantsAndTheirOffsets) {
  using namespace std::chrono;
  const sys_time<microseconds> base = sys_days{2024y / 1 / 2} + 3h + 4min + 5s;
  EXPECT_EQ(ParseRFC3339("2024-01-02T03:04:05Z"), base);
  EXPECT_EQ(ParseRFC3339("2024-01-02T03:04:05.25z"), base + 250ms);
  EXPECT_EQ(ParseRFC3339("2024-01-02T05:04:05+02:00"), base);
  EXPECT_EQ(ParseRFC3339("2024-01-02T02:34:05-00:30"), base);
  EXPECT_EQ(ParseRFC3339("9999-12-31T23:59:59Z"), sys_days{9999y / 12 / 31} + 23h + 59min + 59s);
  // An offset is two digits, a colon and two digits; anything else there is
  // not an instant rather than a made-up offset.
  for (const char* bad : {"2024-01-02T03:04:05+a0:00", "2024-01-02T03:04:05+02:0x", "2024-01-02T03:04:05+ 2:00",
                          "2024-01-02T03:04:05", "2024-01-02T03:04:05+02:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vbq
