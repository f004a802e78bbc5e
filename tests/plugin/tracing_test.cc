/*
 * Tests the tracing pieces one at a time: building a propagator from a comma list, parsing the
 * sampler parameter, and turning a sampling strategy document into a sampler. It also covers the
 * remote sampler that polls a fetcher, the HTTP strategy fetcher against a local httplib server,
 * and the outgoing HTTP middleware that forwards incoming trace context while tracing is off. The
 * remote sampler gets a scripted fetcher whose first answer waits on a condition variable, so the
 * test can check the starting sampler before any poll lands. Each HTTP test runs its server on a
 * free loopback port on its own thread, then stops and joins it.
 */
#include "plugin/tracing.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <map>
#include <thread>

#include "httpclient/middleware.h"
#include "httpclient/request.h"
#include "support/capture_sink.h"

namespace vbq::plugin {
namespace {

using namespace std::chrono_literals;

// Tracing off: only the W3C propagator and the outgoing request hook.
Error SetupWithoutAddress() {
  // No variable is set, so there is no address and tracing stays off.
  TracingOptions opts;
  opts.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  // The captured lines are never read here; only the returned error matters.
  opts.logger = log::Logger(std::make_shared<test_support::CaptureSink>(), log::Level::kDebug);
  return SetupTracer("test-plugin", {}, opts);
}

TEST(SetupTracerTest, PropagatorLists) {
  struct Case {
    std::string list;
    std::vector<std::string> fields;  // empty: an error
  };
  // An empty list or one of only commas gives the default W3C set with baggage; names must match
  // exactly, so a space or capitals fail, and fields follow the order of the list.
  const Case cases[] = {
      {"", {"traceparent", "tracestate", "baggage"}},
      {",,", {"traceparent", "tracestate", "baggage"}},
      {"w3c", {"traceparent", "tracestate"}},
      {"jaeger", {"uber-trace-id"}},
      {"w3c,,jaeger", {"traceparent", "tracestate", "uber-trace-id"}},
      {"jaeger,w3c", {"uber-trace-id", "traceparent", "tracestate"}},
      {"w3c, jaeger", {}},
      {"W3C", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    auto p = NewPropagator(c.list);
    ASSERT_EQ(p.ok(), !c.fields.empty());
    if (p.ok()) {
      EXPECT_EQ((*p)->Fields(), c.fields);
    }
  }
  // The first unsupported name is quoted in the error.
  EXPECT_EQ(NewPropagator("w3c,zipkin").error().str(), "unsupported OpenTelemetry propagator: \"zipkin\"");
}

TEST(SetupTracerTest, SamplerParameterParsing) {
  struct Case {
    std::string text;
    std::optional<double> want;
  };
  // A sign, an exponent and a leading dot all parse, and -2 is accepted because this step does not
  // check the sampler's range; empty text, surrounding spaces, trailing junk and values beyond
  // double range are refused.
  const Case cases[] = {{"1", 1},    {"0.5", 0.5}, {"-2", -2}, {"1e-1", 0.1}, {".5", 0.5},  {"", {}},
                        {"abc", {}}, {" 1", {}},   {"1 ", {}}, {"0.5x", {}},  {"1e999", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseSamplerParam(c.text);
    ASSERT_EQ(v.ok(), c.want.has_value());
    if (c.want) {
      EXPECT_DOUBLE_EQ(*v, *c.want);
    }
  }
  // The message follows the wording of strconv.ParseFloat.
  EXPECT_EQ(ParseSamplerParam("abc").error().str(), "strconv.ParseFloat: parsing \"abc\": invalid syntax");
}

TEST(RemoteSamplerTest, FollowsTheServerAndKeepsTheLastStrategyOnFailure) {
  struct Case {
    std::string doc;
    std::string description;  // empty: rejected
  };
  // strategyType picks the sampler, and with no type the default probability under
  // operationSampling is used; a rate above 1, an unknown type or text that is not JSON is
  // rejected.
  const Case cases[] = {
      {R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":0.5}})", "TraceIDRatioBased{0.5}"},
      {R"({"strategyType":"RATE_LIMITING","rateLimitingSampling":{"maxTracesPerSecond":3}})", "RateLimitingSampler{3}"},
      {R"({"operationSampling":{"defaultSamplingProbability":0.25}})", "TraceIDRatioBased{0.25}"},
      {R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":1.5}})", ""},
      {R"({"strategyType":"LOTTERY"})", ""},
      {"not json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto s = SamplerFromStrategy(c.doc);
    ASSERT_EQ(s.ok(), !c.description.empty());
    if (s.ok()) {
      EXPECT_EQ((*s)->Description(), c.description);
    }
  }

  // The scripted answers are a strategy with rate 0, then a failed fetch, then text that is not a
  // single JSON document.
  std::vector<Result<std::string>> answers{
      std::string(R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":0}})"),
      Fail(Error::New("connection refused")), std::string("{}garbage")};
  size_t next = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;  // the first poll (at start) waits for it
  // The sampler starts at rate 1.0, and with the 1h interval the only polls seen here are the one
  // at start and the two explicit PollOnce calls.
  RemoteSampler r(
      1.0,
      [&](const Context&) -> Result<std::string> {
        std::unique_lock lock(mu);
        // Only the first call waits, holding the start poll until the initial sampler has been
        // checked.
        if (next == 0) cv.wait(lock, [&] { return released; });
        // The index is clamped, so any call after the third gets the garbage answer again.
        return answers[std::min(next++, answers.size() - 1)];
      },
      1h, log::Logger(std::make_shared<test_support::CaptureSink>(), log::Level::kDebug));
  trace::TraceID id = trace::NewTraceID();
  EXPECT_TRUE(r.ShouldSample({}, id, "x"));  // starts at the parameter
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  // The poll at start applies the server's strategy.
  for (int i = 0; i < 5000 && r.ShouldSample({}, id, "x"); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(r.ShouldSample({}, id, "x"));
  EXPECT_FALSE(r.PollOnce());  // unreachable: the last strategy stays
  EXPECT_FALSE(r.ShouldSample({}, id, "x"));
  EXPECT_FALSE(r.PollOnce());  // unreadable: likewise
  // The description wraps the current inner sampler, still the rate-0 one from the first answer.
  EXPECT_EQ(r.Description(), "RemoteSampler{TraceIDRatioBased{0}}");
}

TEST(RemoteSamplerTest, FetchesTheStrategyOfTheServiceOverHTTP) {
  httplib::Server server;
  std::mutex mu;  // guards asked: the server answers on its own thread
  std::string asked;
  auto last_asked = [&] {
    std::lock_guard lock(mu);
    return asked;
  };
  // The handler records the service query parameter and answers 404 for any service but
  // test-plugin.
  server.Get("/sampling", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    asked = req.get_param_value("service");
    if (asked != "test-plugin") {
      res.status = 404;
      return;
    }
    res.set_content(R"({"strategyType":"RATE_LIMITING","rateLimitingSampling":{"maxTracesPerSecond":2}})",
                    "application/json");
  });
  // bind_to_any_port picks a free port and returns it, so a non-positive result means binding
  // failed.
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // listen_after_bind blocks until stop, hence its own thread.
  std::thread t([&] { server.listen_after_bind(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/sampling";
  // HTTPStrategyFetcher returns a callable; each call with a context makes one GET carrying the
  // service name as a query parameter.
  auto doc = HTTPStrategyFetcher(base, "test-plugin")(Context::Background());
  ASSERT_TRUE(doc.ok()) << doc.error().str();
  EXPECT_EQ((*SamplerFromStrategy(*doc))->Description(), "RateLimitingSampler{2}");
  // A URL with its own query keeps it; an error status is a failed poll.
  EXPECT_FALSE(HTTPStrategyFetcher(base + "?x=1", "other")(Context::Background()).ok());
  // The server still saw service=other, so the name was added alongside the existing x=1.
  EXPECT_EQ(last_asked(), "other");
  server.stop();
  t.join();
  // After stop nothing listens on the port, so the fetch fails.
  EXPECT_FALSE(HTTPStrategyFetcher(base, "test-plugin")(Context::Background()).ok());  // nobody listening
}

TEST(RemoteSamplerTest, AnOversizedOrDrippingAnswerIsCutOff) {
  httplib::Server server;
  std::atomic<bool> stop_drip{false};
  server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    // The body is one byte over kMaxStrategyBytes, and the error text shows that limit as 1048576.
    res.set_content(std::string(kMaxStrategyBytes + 1, ' '), "application/json");
  });
  server.Get("/drip", [&](const httplib::Request&, httplib::Response& res) {
    // One space is sent every 50 ms, so the body never ends until stop_drip is set or the client
    // goes away.
    res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(50ms);
      return !stop_drip.load() && sink.write(" ", 1);
    });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread t([&] { server.listen_after_bind(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto big = HTTPStrategyFetcher(base + "/big", "p")(Context::Background());
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().str(), "sampling strategy: answer larger than 1048576 bytes");

  // Stopping the sampler ends a fetch in flight at once.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread stopper([&, cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto start = Clock::now();
  EXPECT_FALSE(HTTPStrategyFetcher(base + "/drip", "p")(ctx).ok());
  // The 2 s bound shows the fetch ended soon after the cancel.
  EXPECT_LT(Clock::now() - start, 2s);
  stopper.join();
  // Left alone, the fetch ends at its own limit.
  start = Clock::now();
  EXPECT_FALSE(HTTPStrategyFetcher(base + "/drip", "p")(Context::Background()).ok());
  EXPECT_LT(Clock::now() - start, kStrategyFetchTimeout + 2s);
  // Stops the drip so server.stop is not left waiting on a provider that keeps writing.
  stop_drip = true;
  server.stop();
  t.join();
}

TEST(HTTPClientTracingTest, IncomingTraceContextReachesOutgoingRequestsWhenTracingIsOff) {
  // Setup without an address still installs the W3C propagator and the hook that TracingMiddleware
  // uses.
  ASSERT_TRUE(SetupWithoutAddress().ok());
  EXPECT_EQ(trace::GetPropagator()->Fields(), (std::vector<std::string>{"traceparent", "tracestate"}));
  httpclient::HTTPHeader seen;
  // The final handler records the headers as they leave the chain, after the middleware has run.
  auto chain = httpclient::BuildChain({}, {httpclient::TracingMiddleware()}, [&](httpclient::Request& req) {
    seen = req.header;
    return Result<httpclient::Response>(httpclient::Response{.status = 200});
  });
  ASSERT_TRUE(chain.ok());
  const std::string parent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  // The getter returns parent only for traceparent and empty text for any other key, so the
  // context carries the remote span.
  Context ctx = trace::GetPropagator()->Extract(
      Context::Background(), [&](std::string_view key) { return key == "traceparent" ? parent : std::string(); });
  httpclient::Request req{.ctx = ctx, .url = "http://127.0.0.1/"};
  ASSERT_TRUE((*chain)(req).ok());
  EXPECT_EQ(httpclient::GetHeader(seen, "traceparent"), parent);
  httpclient::Request bare{.ctx = Context::Background(), .url = "http://127.0.0.1/"};
  ASSERT_TRUE((*chain)(bare).ok());
  // With no trace context the middleware writes no traceparent, and this second call has
  // overwritten seen.
  EXPECT_EQ(httpclient::GetHeader(seen, "traceparent"), "");
}

}  // namespace
}  // namespace vbq::plugin
