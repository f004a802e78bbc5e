// The tracing set-up table. Set-ups with an address open a gRPC channel, whose
// uninstrumented library threads the thread sanitizer cannot follow, so
// these cases live apart from the concurrency-labelled tracing tests.
#include <gtest/gtest.h>

#include <map>

#include "plugin/tracing.h"
#include "support/capture_sink.h"

namespace vbq::plugin {
namespace {

// The transparent comparator std::less<> lets find take a string_view without building a string.
struct Env {
  std::map<std::string, std::string, std::less<>> vars;
  EnvLookup Lookup() const {
    // The lambda holds its own copy of vars, so the lookup stays valid after this Env is gone.
    return [vars = vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

// Holds the setup error and every log line written during setup and shutdown.
struct Outcome {
  Error err;
  std::shared_ptr<test_support::CaptureSink> sink = std::make_shared<test_support::CaptureSink>();
  // True when one captured line contains all the given fragments.
  bool Logged(std::initializer_list<std::string_view> fragments) const { return !sink->Matching(fragments).empty(); }
};

// Runs a full setup and then shutdown, so no tracer is left over for the next case.
Outcome RunSetup(const Env& env, bool build_info_ok = true) {
  Outcome s;
  TracingOptions opts;
  opts.env = env.Lookup();
  opts.logger = log::Logger(s.sink, log::Level::kDebug);
  // A failing build-info source drives the remote-sampler case that must fall back without a
  // service name from build info.
  if (!build_info_ok) opts.build_info = [] { return Result<BuildInfo>(Fail(Error::New("no build info"))); };
  // The remote fetcher always fails, so no case reaches a real sampling server.
  opts.remote_fetcher = [](const Context&) { return Result<std::string>(Fail(Error::New("offline"))); };
  s.err = SetupTracer("test-plugin", {}, opts);
  // Shutdown logs to the same sink, which is where "Closing tracing" comes from in enabled cases.
  ShutdownTracer(opts.logger);
  return s;
}

// The headers the installed propagator writes for a sampled span.
std::vector<std::string> InstalledFields() { return trace::GetPropagator()->Fields(); }

TEST(SetupTracerTest, ConfigurationsAndTheirOutcome) {
  const std::string addr = "127.0.0.1:1";  // never dialled: nothing is exported here
  struct Case {
    std::string name;
    Env env;
    std::string error;  // empty: success
    bool enabled;
    std::vector<std::string> logged;  // fragments of one line each
    // False replaces the build-info source with one that fails.
    bool build_info_ok = true;
  };
  const Case cases[] = {
      {"unset", {}, "", false, {}},
      {"empty address still reads the rest",
       {{{"VX_INSTANCE_OTLP_ADDRESS", ""}, {"VX_INSTANCE_OTLP_SAMPLER_PARAM", "x"}}},
       "",
       false,
       {"Could not parse sampler param to float, defaulting to 1.0"}},
      {"no parameter samples everything",
       {{{"VX_INSTANCE_OTLP_ADDRESS", addr}}},
       "",
       true,
       {"Could not parse sampler param to float, defaulting to 1.0", "Tracing enabled", "Tracing configuration",
        "Closing tracing"}},
      {"const 0.5",
       {{{"VX_INSTANCE_OTLP_ADDRESS", addr}, {"VX_INSTANCE_OTLP_SAMPLER_PARAM", "0.5"}}},
       "new trace provider: new otel SamplerType: invalid Param for const SamplerType - must be 0 or 1: 0.500000",
       false,
       {}},
      {"const 0",
       {{{"VX_INSTANCE_OTLP_ADDRESS", addr},
         {"VX_INSTANCE_OTLP_SAMPLER_TYPE", "const"},
         {"VX_INSTANCE_OTLP_SAMPLER_PARAM", "0"}}},
       "",
       true,
       {}},
      {"unknown type",
       {{{"VX_INSTANCE_OTLP_ADDRESS", addr}, {"VX_INSTANCE_OTLP_SAMPLER_TYPE", "sometimes"}}},
       "new trace provider: new otel SamplerType: invalid SamplerType type: sometimes",
       false,
       {}},
      {"probabilistic",
       {{{"VX_INSTANCE_OTLP_ADDRESS", addr},
         {"VX_INSTANCE_OTLP_SAMPLER_TYPE", "probabilistic"},
         {"VX_INSTANCE_OTLP_SAMPLER_PARAM", "0.25"}}},
       "",
       true,
       {}},
      {"rateLimiting",
       {{{"VX_INSTANCE_OTLP_ADDRESS", addr},
         {"VX_INSTANCE_OTLP_SAMPLER_TYPE", "rateLimiting"},
         {"VX_INSTANCE_OTLP_SAMPLER_PARAM", "0.5"}}},
       "",
       true,
       {}},
      {"remote without build info",
       {{{"VX_INSTANCE_OTLP_ADDRESS", addr},
         {"VX_INSTANCE_OTLP_SAMPLER_TYPE", "remote"},
         {"VX_INSTANCE_OTLP_SAMPLER_PARAM", "0.1"},
         {"VX_INSTANCE_OTLP_SAMPLER_REMOTE_URL", "http://127.0.0.1:1/"},
         {"VX_PLUGIN_VERSION", "9.9.9"}}},
       "",
       true,
       {"Could not get build info for remote sampler service name", "Failed to get build info", "vantora-plugin"},
       false},
      {"unsupported propagator",
       {{{"VX_INSTANCE_OTLP_ADDRESS", addr}, {"VX_INSTANCE_OTLP_PROPAGATION", "w3c,b3"}}},
       "new propagator format: unsupported OpenTelemetry propagator: \"b3\"",
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome s = RunSetup(c.env, c.build_info_ok);
    // An empty expected error means setup must succeed; otherwise the full chained message must
    // match.
    EXPECT_EQ(s.err.ok() ? "" : s.err.str(), c.error);
    // Whether "Tracing enabled" was logged is the test of tracing being on; a setup error leaves
    // it off, as in the const 0.5 case.
    EXPECT_EQ(s.Logged({"Tracing enabled"}), c.enabled);
    for (const auto& f : c.logged) EXPECT_TRUE(s.Logged({f})) << f;
    // A setup that never enabled tracing must not log closing it either.
    if (!c.enabled) {
      EXPECT_FALSE(s.Logged({"Closing tracing"}));
    }
    // Without an address, or with an empty one, only the W3C trace-context fields are installed,
    // without the baggage field that an empty list gives NewPropagator.
    if (c.env.vars.count("VX_INSTANCE_OTLP_ADDRESS") == 0 || c.env.vars.at("VX_INSTANCE_OTLP_ADDRESS").empty()) {
      EXPECT_EQ(InstalledFields(), (std::vector<std::string>{"traceparent", "tracestate"}));
    }
  }
}

}  // namespace
}  // namespace vbq::plugin
