#include "base/strings.h"

#include <gtest/gtest.h>

#include <cstdint>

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

}  // namespace
}  // namespace vbq
