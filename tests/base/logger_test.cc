/*
 * Tests the logger's JSON line format, its levels and attribute merging, plus DurationString.
 * FormatLine is called with a fixed instant so timestamps are exact. ScopedTZ sets TZ for a test
 * and restores it afterwards, since the timestamp is written in the local zone. Logger instances
 * write into CaptureSink, which keeps each line so a test can parse it.
 */
#include "base/logger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "base/duration.h"
#include "base/json.h"

namespace vbq::log {
namespace {

using namespace std::chrono_literals;

class CaptureSink : public Sink {
 public:
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

// Sets TZ and calls tzset so the C time functions pick it up. The destructor restores the previous
// value, or unsets TZ when it was unset or empty.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

// 2024-05-01T11:45:07.123456Z
const auto kInstant = std::chrono::system_clock::time_point(std::chrono::microseconds(1714563907123456));

TEST(LoggerTest, LineFormat) {
  ScopedTZ tz("UTC");
  Error err = Errorf("wrapped: {}", Error::New("inner <b>"));
  // Logger attributes come first, then call attributes. A call key equal to a logger key replaces
  // its value in place, so status shows "ok" in the logger's position. A trailing value with no
  // key gets EXTRA_VALUE_AT_END, and an error is written as its message with < and > escaped.
  std::string line =
      FormatLine(Level::kInfo, "Plugin Request Completed", {"pluginId", "bq", "status", "x"},
                 {"status", "ok", "n", 42, "err", err, "list", std::vector<std::string>{"a"}, "odd"}, kInstant);
  EXPECT_EQ(line,
            R"({"@level":"info","@message":"Plugin Request Completed","@timestamp":"2024-05-01T11:45:07.123456Z",)"
            R"("pluginId":"bq","status":"ok","n":42,"err":"wrapped: inner \u003cb\u003e","list":["a"],)"
            R"("EXTRA_VALUE_AT_END":"odd"})");
}

TEST(LoggerTest, LocalZoneOffset) {
  // POSIX TZ offsets count west as positive, so XYZ-02:00 is UTC+2: 11:45 becomes 13:45 with
  // +02:00. ABC+05:30 gives 06:15 with -05:30.
  ScopedTZ tz("XYZ-02:00");
  std::string line = FormatLine(Level::kDebug, "m", {}, {}, kInstant);
  EXPECT_NE(line.find(R"("@timestamp":"2024-05-01T13:45:07.123456+02:00")"), std::string::npos) << line;
  ScopedTZ west("ABC+05:30");
  line = FormatLine(Level::kDebug, "m", {}, {}, kInstant);
  EXPECT_NE(line.find(R"("@timestamp":"2024-05-01T06:15:07.123456-05:30")"), std::string::npos) << line;
}

TEST(LoggerTest, UnserialisableValueFallsBack) {
  ScopedTZ tz("UTC");
  // One value that cannot be serialised (NaN) drops every attribute, including the logger's a=1,
  // and puts a single @warn in their place.
  std::string line = FormatLine(Level::kError, "bad", {"a", 1}, {"v", std::nan("")}, kInstant);
  EXPECT_EQ(line, R"({"@level":"error","@message":"bad","@timestamp":"2024-05-01T11:45:07.123456Z",)"
                  R"("@warn":"logging contained values that don't serialize to json"})");
}

TEST(LoggerTest, LevelsWithAndContext) {
  auto sink = std::make_shared<CaptureSink>();
  Logger logger(sink, Level::kDebug);
  // Trace is below the logger's debug level, so only two lines reach the sink.
  logger.Trace("hidden");
  logger.Debug("shown", {"k", "v"});
  EXPECT_EQ(logger.level(), Level::kDebug);
  // A trace level is raised to debug when the logger is built, while warn is kept.
  EXPECT_EQ(Logger(sink, Level::kTrace).level(), Level::kDebug);
  EXPECT_EQ(Logger(sink, Level::kWarn).level(), Level::kWarn);

  Context ctx = WithContextualAttributes(Context::Background(), {"pluginId", "p"});
  // The second call adds to the first rather than replacing it, since pluginId is still present in
  // the output.
  ctx = WithContextualAttributes(ctx, {"endpoint", "queryData"});
  // dsUid comes from With, pluginId from the context, and endpoint from the call, which wins over
  // the context's value.
  logger.With({"dsUid", "u1"}).FromContext(ctx).Info("hello", {"endpoint", "override"});
  ASSERT_EQ(sink->lines.size(), 2u);
  auto doc = json::Parse(sink->lines[1]);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["@level"], "info");
  EXPECT_EQ((*doc)["dsUid"], "u1");
  EXPECT_EQ((*doc)["pluginId"], "p");
  EXPECT_EQ((*doc)["endpoint"], "override");
}

TEST(DurationTest, Texts) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {{0ns, "0s"},       {42ns, "42ns"},     {1500ns, "1.5\xC2\xB5s"}, {12345678ns, "12.345678ms"},
               {12ms, "12ms"},    {3001ms, "3.001s"}, {62500ms, "1m2.5s"},      {1h, "1h0m0s"},
               {3723s, "1h2m3s"}, {-1500ms, "-1.5s"}};
  // Each duration uses the unit that fits: ns, µs, ms, then s with m and h prefixes. Fractions
  // drop trailing zeros, and once hours appear the zero minutes and seconds are still written
  // (1h0m0s).
  for (const auto& c : cases) EXPECT_EQ(vbq::DurationString(c.d), c.text);
}

}  // namespace
}  // namespace vbq::log
