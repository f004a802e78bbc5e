/*
 * Tests the metrics registry and its text output. Covered are registration of counters, gauges and
 * histograms from options, the children each vector creates per set of label values, and the
 * sorted, escaped text from WriteText. It also covers collectors that add families when gathering,
 * and the process collector. Text, Err and FindFamily unwrap results for the assertions. The
 * format tests compare whole output strings, and the last test passes output to promtool when that
 * binary exists.
 */
#include "base/metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

namespace vbq::metrics {
namespace {

// A failed WriteText is reported as a test failure, and the empty string returned makes the
// comparison that follows fail as well.
std::string Text(const Registry& r) {
  auto text = r.WriteText();
  EXPECT_TRUE(text.has_value()) << text.error().message();
  return text.value_or("");
}

template <typename T>
Error Err(const Result<T>& r) {
  return r.has_value() ? Error() : r.error();
}

const MetricFamily* FindFamily(const std::vector<MetricFamily>& families, std::string_view name) {
  for (const MetricFamily& f : families) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

TEST(MetricsText, ExposesFamiliesSortedWithEscapedHelpAndLabels) {
  Registry r;
  // The full name joins namespace, subsystem and name with underscores:
  // vantora_plugin_request_total.
  auto& requests = r.Counter({.name = "request_total",
                              .namespace_ = "vantora",
                              .subsystem = "plugin",
                              .help = "The total amount of plugin requests"},
                             {"endpoint", "status", "status_source"});
  requests.With({"queryData", "ok", "plugin"}).Inc();
  requests.With({"queryData", "ok", "plugin"}).Add(2);
  requests.With({"checkHealth", "error", "downstream"}).Inc();
  // The negative Add is ignored, so this child stays at 1, as the expected text shows.
  requests.With({"checkHealth", "error", "downstream"}).Add(-5);  // counters never go down

  auto& active = r.Gauge({.name = "active_instances", .namespace_ = "plugins", .help = "Active \"instances\""});
  active.With({}).Add(3);
  // 3 added, then one decremented, gives 2.
  active.With({}).Dec();

  // Declared out of name order: output orders labels by name and samples by
  // the values in that order.
  auto& zones = r.Gauge({.name = "zone_info", .help = "Zones."}, {"zone", "app"});
  zones.With({"z1", "b"}).Set(0.5);
  zones.With({"z0", "c"}).Set(-1);
  zones.With({"z2", "a"}).Set(1e6);

  auto& duration = r.Histogram({.name = "request_duration_seconds", .namespace_ = "x", .help = "Time\\spent\nhere"},
                               {"path"}, {0.5, 1, 2.5});
  // The label value holds a quote, a backslash and a newline, so the expected text shows each
  // escaped.
  auto& odd = duration.With({"a\"b\\c\nd"});
  odd.Observe(0.25);
  odd.Observe(1);  // upper bounds are inclusive
  // 7 exceeds every finite bound and counts only in +Inf. The sum is 0.25 + 1 + 7 = 8.25.
  odd.Observe(7);

  r.Counter({.name = "unused_total", .help = "Never used."}, {"x"});  // no child: not exposed

  // Families are ordered by full name, and samples by their label values. HELP escapes backslash
  // and newline but not quotes, while label values also escape quotes. Bucket counts are
  // cumulative: 1 at 0.5, 2 at 1, still 2 at 2.5, 3 at +Inf.
  EXPECT_EQ(Text(r),
            "# HELP plugins_active_instances Active \"instances\"\n"
            "# TYPE plugins_active_instances gauge\n"
            "plugins_active_instances 2\n"
            "# HELP vantora_plugin_request_total The total amount of plugin requests\n"
            "# TYPE vantora_plugin_request_total counter\n"
            "vantora_plugin_request_total{endpoint=\"checkHealth\",status=\"error\",status_source=\"downstream\"} 1\n"
            "vantora_plugin_request_total{endpoint=\"queryData\",status=\"ok\",status_source=\"plugin\"} 3\n"
            "# HELP x_request_duration_seconds Time\\\\spent\\nhere\n"
            "# TYPE x_request_duration_seconds histogram\n"
            "x_request_duration_seconds_bucket{path=\"a\\\"b\\\\c\\nd\",le=\"0.5\"} 1\n"
            "x_request_duration_seconds_bucket{path=\"a\\\"b\\\\c\\nd\",le=\"1\"} 2\n"
            "x_request_duration_seconds_bucket{path=\"a\\\"b\\\\c\\nd\",le=\"2.5\"} 2\n"
            "x_request_duration_seconds_bucket{path=\"a\\\"b\\\\c\\nd\",le=\"+Inf\"} 3\n"
            "x_request_duration_seconds_sum{path=\"a\\\"b\\\\c\\nd\"} 8.25\n"
            "x_request_duration_seconds_count{path=\"a\\\"b\\\\c\\nd\"} 3\n"
            "# HELP zone_info Zones.\n"
            "# TYPE zone_info gauge\n"
            "zone_info{app=\"a\",zone=\"z2\"} 1e+06\n"
            "zone_info{app=\"b\",zone=\"z1\"} 0.5\n"
            "zone_info{app=\"c\",zone=\"z0\"} -1\n");
}

TEST(MetricsText, PlainHistogramUsesDefaultBucketsAndNaNGoesToInf) {
  Registry r;
  auto& h = r.Histogram({.name = "wait_seconds", .help = "Wait."});
  h.With({}).Observe(0.005);
  // NaN compares false with every finite bound, so it counts only in +Inf. It also makes the sum
  // NaN, while count includes it.
  h.With({}).Observe(std::nan(""));
  EXPECT_EQ(Text(r),
            "# HELP wait_seconds Wait.\n"
            "# TYPE wait_seconds histogram\n"
            "wait_seconds_bucket{le=\"0.005\"} 1\n"
            "wait_seconds_bucket{le=\"0.01\"} 1\n"
            "wait_seconds_bucket{le=\"0.025\"} 1\n"
            "wait_seconds_bucket{le=\"0.05\"} 1\n"
            "wait_seconds_bucket{le=\"0.1\"} 1\n"
            "wait_seconds_bucket{le=\"0.25\"} 1\n"
            "wait_seconds_bucket{le=\"0.5\"} 1\n"
            "wait_seconds_bucket{le=\"1\"} 1\n"
            "wait_seconds_bucket{le=\"2.5\"} 1\n"
            "wait_seconds_bucket{le=\"5\"} 1\n"
            "wait_seconds_bucket{le=\"10\"} 1\n"
            "wait_seconds_bucket{le=\"+Inf\"} 2\n"
            "wait_seconds_sum NaN\n"
            "wait_seconds_count 2\n");
}

TEST(MetricsText, FormatValue) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {0.5, "0.5"},
      {2.5, "2.5"},
      {-123.25, "-123.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100000, "100000"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {8589934592, "8.589934592e+09"},
      {1e21, "1e+21"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {-2.5e-7, "-2.5e-07"},
      {1.8446744073709552e19, "1.8446744073709552e+19"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatValue(c.v), c.want) << c.want;
}

TEST(MetricsText, Escaping) {
  // Help text keeps the quote as is, while the label value escapes it. Non-ASCII letters pass
  // through unchanged.
  EXPECT_EQ(EscapeHelp("a\\b\nc\"d"), "a\\\\b\\nc\"d");
  EXPECT_EQ(EscapeLabelValue("a\\b\nc\"d"), "a\\\\b\\nc\\\"d");
  EXPECT_EQ(EscapeLabelValue("plain ünïcode"), "plain ünïcode");
}

TEST(MetricsRegistry, FullNameSkipsEmptyParts) {
  EXPECT_EQ(FullName({.name = "n", .namespace_ = "ns", .subsystem = "sub"}), "ns_sub_n");
  EXPECT_EQ(FullName({.name = "n", .subsystem = "sub"}), "sub_n");
  EXPECT_EQ(FullName({.name = "n", .namespace_ = "ns"}), "ns_n");
  EXPECT_EQ(FullName({.name = "n"}), "n");
  // Without a name the full name is empty even when a namespace is set, and registering such
  // options is rejected later.
  EXPECT_EQ(FullName({.namespace_ = "ns"}), "");
}

TEST(MetricsRegistry, SameRegistrationSharesTheVector) {
  Registry r;
  Opts opts{.name = "request_total", .namespace_ = "vantora", .help = "Requests."};
  auto a = r.RegisterCounter(opts, {"endpoint"});
  ASSERT_TRUE(a.has_value());
  (*a)->With({"query"}).Inc();
  // Same full name reached through other parts is the same metric.
  auto b = r.RegisterCounter({.name = "vantora_request_total", .help = "Requests."}, {"endpoint"});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ((*b)->With({"query"}).Value(), 1);

  auto h1 = r.RegisterHistogram({.name = "h_seconds", .help = "H."}, {}, {1, 2});
  // A trailing INFINITY bound is treated as the same bucket list as {1, 2}, so both calls return
  // one vector.
  auto h2 = r.RegisterHistogram({.name = "h_seconds", .help = "H."}, {}, {1, 2, INFINITY});
  ASSERT_TRUE(h1.has_value() && h2.has_value());
  EXPECT_EQ(*h1, *h2);
  auto d1 = r.RegisterHistogram({.name = "d_seconds", .help = "D."});
  // No buckets and DefaultBuckets() register the same histogram.
  auto d2 = r.RegisterHistogram({.name = "d_seconds", .help = "D."}, {}, DefaultBuckets());
  ASSERT_TRUE(d1.has_value() && d2.has_value());
  EXPECT_EQ(*d1, *d2);
}

TEST(MetricsRegistry, RejectsConflictsAndInvalidNames) {
  Registry r;
  ASSERT_TRUE(r.RegisterCounter({.name = "c_total", .help = "C."}, {"a", "b"}).has_value());
  ASSERT_TRUE(r.RegisterHistogram({.name = "h_seconds", .help = "H."}, {"a"}, {1, 2}).has_value());

  struct Case {
    const char* what;
    Error err;
  } cases[] = {
      {"other kind", Err(r.RegisterGauge({.name = "c_total", .help = "C."}, {"a", "b"}))},
      {"other help", Err(r.RegisterCounter({.name = "c_total", .help = "D."}, {"a", "b"}))},
      {"other labels", Err(r.RegisterCounter({.name = "c_total", .help = "C."}, {"b", "a"}))},
      {"fewer labels", Err(r.RegisterCounter({.name = "c_total", .help = "C."}, {"a"}))},
      {"other buckets", Err(r.RegisterHistogram({.name = "h_seconds", .help = "H."}, {"a"}, {1, 3}))},
      {"bad metric name", Err(r.RegisterCounter({.name = "1abc", .help = "x"}))},
      {"dash in name", Err(r.RegisterCounter({.name = "a-b", .help = "x"}))},
      {"empty name", Err(r.RegisterCounter({.namespace_ = "ns", .help = "x"}))},
      {"bad label name", Err(r.RegisterCounter({.name = "x_total", .help = "x"}, {"a:b"}))},
      {"reserved label", Err(r.RegisterCounter({.name = "x_total", .help = "x"}, {"__name"}))},
      {"duplicate label", Err(r.RegisterCounter({.name = "x_total", .help = "x"}, {"a", "a"}))},
      {"le in histogram", Err(r.RegisterHistogram({.name = "x_seconds", .help = "x"}, {"le"}))},
      {"unsorted buckets", Err(r.RegisterHistogram({.name = "y_seconds", .help = "x"}, {}, {1, 1}))},
      {"NaN bucket", Err(r.RegisterHistogram({.name = "z_seconds", .help = "x"}, {}, {std::nan("")}))},
  };
  for (const Case& c : cases) EXPECT_FALSE(c.err.ok()) << c.what;
  // The conflict error names the metric involved.
  EXPECT_NE(cases[0].err.message().find("c_total"), std::string_view::npos) << cases[0].err.message();
  // A failed registration leaves nothing behind.
  EXPECT_TRUE(r.RegisterGauge({.name = "x_total", .help = "x"}).has_value());
}

TEST(MetricsRegistryDeathTest, ProgrammingErrorsAbortWithAMessage) {
  Registry r;
  auto& c = r.Counter({.name = "c_total", .help = "C."}, {"a", "b"});
  // The non-Register forms abort with a message on misuse, where the Register forms return an
  // error. One value for two label names gives the counts shown.
  EXPECT_DEATH(c.With({"only one"}), "c_total: 1 label values given for 2 label names");
  EXPECT_DEATH(r.Gauge({.name = "c_total", .help = "C."}, {"a", "b"}), "c_total is already registered as a counter");
}

TEST(MetricsRegistry, GetFindsOnlyCreatedChildren) {
  Registry r;
  auto& c = r.Counter({.name = "c_total", .help = "C."}, {"a"});
  // Get only finds existing children, while With creates them.
  EXPECT_EQ(c.Get({"x"}), nullptr);
  c.With({"x"}).Inc();
  ASSERT_NE(c.Get({"x"}), nullptr);
  EXPECT_EQ(c.Get({"x"})->Value(), 1);
  EXPECT_EQ(c.Get({"x", "y"}), nullptr);
  // Values that would collide if simply joined stay apart.
  auto& two = r.Counter({.name = "two_total", .help = "T."}, {"a", "b"});
  // Joining the values with commas would map both of these to "a,b,c". Counts 1 and 2 show they
  // stay separate children.
  two.With({"a,b", "c"}).Inc();
  two.With({"a", "b,c"}).Add(2);
  EXPECT_EQ(two.With({"a,b", "c"}).Value(), 1);
  EXPECT_EQ(two.With({"a", "b,c"}).Value(), 2);
  std::vector<std::string> dynamic = {"a", "b,c"};
  // With also accepts label values held in a vector.
  EXPECT_EQ(two.With(dynamic).Value(), 2);
}

TEST(MetricsRegistry, CounterKeepsWholeAndFractionalIncrements) {
  Registry r;
  auto& c = r.Counter({.name = "bytes_total", .help = "B."}).With({});
  // 0.25 + 1 + 3 + 0.5 = 4.75. The NaN and negative adds leave the value unchanged.
  c.Add(0.25);
  c.Inc();
  c.Add(3);
  c.Add(0.5);
  c.Add(std::nan(""));
  c.Add(-1);
  EXPECT_EQ(c.Value(), 4.75);
}

TEST(MetricsRegistry, CollectorsMergeSortAndUnregister) {
  Registry r;
  r.Counter({.name = "b_total", .help = "B."}, {"k"}).With({"2"}).Inc();
  // The collector runs at gather time, and its families are merged with registered ones by name
  // and sorted. b_total combines the collector's k="1" with the child k="2". The untyped family
  // without help prints no HELP line, and d_empty has no samples and is not written.
  uint64_t id = r.RegisterCollector([](std::vector<MetricFamily>& out) {
    out.push_back({.name = "a_value", .help = "A.", .type = MetricType::kGauge, .samples = {{.value = 4}}});
    out.push_back({.name = "b_total",
                   .help = "B.",
                   .type = MetricType::kCounter,
                   .samples = {{.labels = {{"k", "1"}}, .value = 7}}});
    out.push_back({.name = "c_untyped", .type = MetricType::kUntyped, .samples = {{.value = 1}}});
    out.push_back({.name = "d_empty", .help = "D.", .type = MetricType::kGauge});
  });
  EXPECT_EQ(Text(r),
            "# HELP a_value A.\n"
            "# TYPE a_value gauge\n"
            "a_value 4\n"
            "# HELP b_total B.\n"
            "# TYPE b_total counter\n"
            "b_total{k=\"1\"} 7\n"
            "b_total{k=\"2\"} 1\n"
            "# TYPE c_untyped untyped\n"
            "c_untyped 1\n");
  // Unregistering by the returned id removes the collector's families from later output.
  r.UnregisterCollector(id);
  EXPECT_EQ(Text(r),
            "# HELP b_total B.\n"
            "# TYPE b_total counter\n"
            "b_total{k=\"2\"} 1\n");
}

TEST(MetricsRegistry, GatherRejectsCollectorOutputThatCannotBeExposed) {
  // Each case uses a fresh registry holding b_total{k="2"}. A collector family that clashes with
  // it, or that has an invalid name, label, histogram "le" label or unsorted buckets, makes the
  // whole WriteText fail.
  struct Case {
    const char* what;
    std::vector<MetricFamily> families;
  } cases[] = {
      {"kind clash with a registered vector",
       {{.name = "b_total", .help = "B.", .type = MetricType::kGauge, .samples = {{.value = 1}}}}},
      {"same labels as a registered child",
       {{.name = "b_total", .help = "B.", .type = MetricType::kCounter, .samples = {{.labels = {{"k", "2"}}}}}}},
      {"invalid name", {{.name = "no-dash", .type = MetricType::kGauge, .samples = {{}}}}},
      {"invalid label", {{.name = "g", .type = MetricType::kGauge, .samples = {{.labels = {{"0", "x"}}}}}}},
      {"repeated label",
       {{.name = "g", .type = MetricType::kGauge, .samples = {{.labels = {{"a", "x"}, {"a", "y"}}}}}}},
      {"le on a histogram", {{.name = "h", .type = MetricType::kHistogram, .samples = {{.labels = {{"le", "1"}}}}}}},
      {"unsorted buckets",
       {{.name = "h", .type = MetricType::kHistogram, .samples = {{.buckets = {{2, 1}, {1, 1}}, .count = 1}}}}},
  };
  for (const Case& c : cases) {
    Registry r;
    r.Counter({.name = "b_total", .help = "B."}, {"k"}).With({"2"}).Inc();
    // The case's families are captured by value, so the collector does not depend on the loop
    // variable.
    r.RegisterCollector([families = c.families](std::vector<MetricFamily>& out) {
      out.insert(out.end(), families.begin(), families.end());
    });
    auto text = r.WriteText();
    EXPECT_FALSE(text.has_value()) << c.what;
  }
}

TEST(MetricsProcess, ReportsThisProcess) {
  Registry r;
  RegisterProcessCollector(r);
  auto families = r.Gather();
  ASSERT_TRUE(families.has_value()) << families.error().message();
  // Returns -1 when the family is missing or has other than one sample, so the comparisons below
  // fail in that case.
  auto value = [&](std::string_view name) {
    const MetricFamily* f = FindFamily(*families, name);
    return f && f->samples.size() == 1 ? f->samples[0].value : -1;
  };
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(value("process_cpu_seconds_total"), 0);
  EXPECT_GT(value("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(value("process_virtual_memory_bytes"), value("process_resident_memory_bytes"));
  EXPECT_GT(value("process_virtual_memory_max_bytes"), 0);
  EXPECT_GE(value("process_open_fds"), 3);
  EXPECT_GE(value("process_max_fds"), value("process_open_fds"));
  // The start time must lie within the last hour and at most a second after now.
  EXPECT_GT(value("process_start_time_seconds"), now - 3600);
  EXPECT_LE(value("process_start_time_seconds"), now + 1);
  ASSERT_NE(FindFamily(*families, "process_cpu_seconds_total"), nullptr);
  EXPECT_EQ(FindFamily(*families, "process_cpu_seconds_total")->type, MetricType::kCounter);

  // The default registry carries it from the start.
  auto defaults = DefaultRegistry().Gather();
  ASSERT_TRUE(defaults.has_value());
  EXPECT_NE(FindFamily(*defaults, "process_open_fds"), nullptr);
}

// Output accepted by the reference parser and linter of the format.
TEST(MetricsText, PromtoolAcceptsTheOutput) {
  const char* promtool = "/usr/bin/promtool";
  // Without promtool the test is skipped rather than failed.
  if (!std::filesystem::exists(promtool)) GTEST_SKIP() << "promtool is not installed";

  Registry r;
  RegisterProcessCollector(r);
  auto& c = r.Counter({.name = "request_total", .namespace_ = "vantora", .subsystem = "plugin", .help = "Requests."},
                      {"endpoint", "status"});
  c.With({"queryData", "ok"}).Inc();
  c.With({"query \"quoted\"\\path\nnext", "error"}).Add(1e7);
  r.Gauge({.name = "temperature_celsius", .help = "Help with \\ and\nnewline."}).With({}).Set(-2.5e-7);
  auto& h = r.Histogram({.name = "response_size_bytes", .help = "Sizes."}, {"datasource_type"},
                        ExponentialBuckets(128, 2, 27));
  h.With({"bigquery"}).Observe(1e9);
  h.With({"bigquery"}).Observe(3);
  auto& nan = r.Histogram({.name = "odd_seconds", .help = "Odd."});
  nan.With({}).Observe(std::numeric_limits<double>::infinity());
  auto text = r.WriteText();
  ASSERT_TRUE(text.has_value());

  std::string cmd = std::string(promtool) + " check metrics 2>&1";
  // Mode "w" feeds the text to promtool's standard input, and 2>&1 merges its diagnostics into one
  // stream. pclose returns promtool's exit status, which must be 0.
  FILE* p = popen(cmd.c_str(), "w");
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(std::fwrite(text->data(), 1, text->size(), p), text->size());
  int status = pclose(p);
  EXPECT_EQ(status, 0) << *text;
}

}  // namespace
}  // namespace vbq::metrics
