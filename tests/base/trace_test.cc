#include "base/trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/trace_propagation.h"
#include "base/trace_sdk.h"

namespace vbq::trace {
namespace {

using namespace std::chrono_literals;

using Headers = std::map<std::string, std::string, std::less<>>;

TextMapGetter Getter(const Headers& h) {
  return [&h](std::string_view key) {
    auto it = h.find(key);
    return it == h.end() ? std::string() : it->second;
  };
}

Headers Inject(const Propagator& p, const Context& ctx) {
  Headers out;
  p.Inject(ctx, [&out](std::string_view k, std::string v) { out[std::string(k)] = std::move(v); });
  return out;
}

constexpr std::string_view kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr std::string_view kSpan = "00f067aa0ba902b7";

// ---- Propagators ------------------------------------------------------------------

TEST(PropagationTest, TraceParentParsing) {
  struct Case {
    std::string header;
    bool valid;
    bool sampled;
  };
  const std::string ids = std::string(kTrace) + "-" + std::string(kSpan);
  const Case cases[] = {
      {"00-" + ids + "-01", true, true},
      {"00-" + ids + "-00", true, false},
      {"00-" + ids + "-03", true, true},  // unknown flag bits are ignored
      {" 00-" + ids + "-01 ", true, true},
      {"01-" + ids + "-01-future", true, true},   // later versions may add fields
      {"00-" + ids + "-01-extra", false, false},  // version 00 has exactly four
      {"01-" + ids + "-01extra", false, false},
      {"ff-" + ids + "-01", false, false},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-" + std::string(kSpan) + "-01", false, false},
      {"00-00000000000000000000000000000000-" + std::string(kSpan) + "-01", false, false},
      {"00-" + std::string(kTrace) + "-0000000000000000-01", false, false},
      {"00-" + std::string(kTrace) + "-00f067aa0ba902b-01", false, false},
      {"00-" + ids + "-0g", false, false},
      {"", false, false},
  };
  auto p = W3CTraceContextPropagator();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    Headers h{{"traceparent", c.header}, {"tracestate", "vendor=opaque"}};
    SpanContext sc = SpanContextFromContext(p->Extract(Context::Background(), Getter(h)));
    ASSERT_EQ(sc.IsValid(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(sc.TraceIDHex(), kTrace);
    EXPECT_EQ(sc.SpanIDHex(), kSpan);
    EXPECT_EQ(sc.IsSampled(), c.sampled);
    EXPECT_TRUE(sc.remote);
    EXPECT_EQ(sc.trace_state, "vendor=opaque");
  }
}

TEST(PropagationTest, UberTraceIDParsing) {
  struct Case {
    std::string header;
    std::string trace_id;  // empty: invalid
    bool sampled;
  };
  const Case cases[] = {
      {std::string(kTrace) + ":" + std::string(kSpan) + ":0:1", std::string(kTrace), true},
      {std::string(kTrace) + "%3A" + std::string(kSpan) + "%3A0%3A1", std::string(kTrace), true},
      {"a3ce929d0e0e4736:" + std::string(kSpan) + ":0:0", "0000000000000000a3ce929d0e0e4736", false},
      {"1:2:0:3", "00000000000000000000000000000001", true},  // debug implies sampled
      {std::string(kTrace) + ":" + std::string(kSpan) + ":0", "", false},
      {std::string(kTrace) + "0:" + std::string(kSpan) + ":0:1", "", false},
      {"0:" + std::string(kSpan) + ":0:1", "", false},
      {std::string(kTrace) + ":" + std::string(kSpan) + ":0:x", "", false},
      {"", "", false},
  };
  auto p = JaegerPropagator();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    Headers h{{"uber-trace-id", c.header}};
    SpanContext sc = SpanContextFromContext(p->Extract(Context::Background(), Getter(h)));
    ASSERT_EQ(sc.IsValid(), !c.trace_id.empty());
    if (c.trace_id.empty()) continue;
    EXPECT_EQ(sc.TraceIDHex(), c.trace_id);
    EXPECT_EQ(sc.IsSampled(), c.sampled);
  }
}

TEST(PropagationTest, InjectRoundTripsThroughEveryFormat) {
  SpanContext sc;
  ASSERT_TRUE(ParseHex(kTrace, sc.trace_id.data(), 16));
  ASSERT_TRUE(ParseHex(kSpan, sc.span_id.data(), 8));
  sc.flags = kFlagSampled;
  sc.trace_state = "a=b";
  Context ctx = ContextWithBaggage(ContextWithSpan(Context::Background(), NonRecordingSpan(sc)),
                                   {{"user", "alice"}, {"tenant", "t1;p=1"}});
  auto all = CompositePropagator({W3CTraceContextPropagator(), JaegerPropagator(), W3CBaggagePropagator()});
  Headers h = Inject(*all, ctx);
  EXPECT_EQ(h, (Headers{{"traceparent", "00-" + std::string(kTrace) + "-" + std::string(kSpan) + "-01"},
                        {"tracestate", "a=b"},
                        {"uber-trace-id", std::string(kTrace) + ":" + std::string(kSpan) + ":0:1"},
                        {"baggage", "user=alice,tenant=t1;p=1"}}));
  for (const auto& p : {W3CTraceContextPropagator(), JaegerPropagator()}) {
    SpanContext back = SpanContextFromContext(p->Extract(Context::Background(), Getter(h)));
    EXPECT_EQ(back.TraceIDHex(), kTrace);
    EXPECT_EQ(back.SpanIDHex(), kSpan);
    EXPECT_TRUE(back.IsSampled());
  }
  Context with_baggage = W3CBaggagePropagator()->Extract(Context::Background(), Getter(h));
  const Baggage* b = BaggageFromContext(with_baggage);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->size(), 2u);
  EXPECT_EQ((*b)[1].value, "t1;p=1");
  // Nothing to carry: nothing written.
  EXPECT_TRUE(Inject(*all, Context::Background()).empty());
  // A malformed member invalidates the whole baggage header.
  const Headers broken{{"baggage", "a=1,broken,b=2"}};
  Context without = W3CBaggagePropagator()->Extract(Context::Background(), Getter(broken));
  EXPECT_EQ(BaggageFromContext(without), nullptr);
}

// ---- Samplers ---------------------------------------------------------------------

TEST(SamplerTest, RateLimiterRefillsAtTheRate) {
  struct Step {
    double at_seconds;
    bool sampled;
  };
  struct Case {
    double rate;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      // Capacity 1: after the first span, the next one two seconds later.
      {0.5, {{0, true}, {0, false}, {1, false}, {1.9, false}, {2, true}, {2, false}, {4, true}}},
      // Capacity and initial balance 2; refills two per second.
      {2,
       {{0, true},
        {0, true},
        {0, false},
        {0.25, false},
        {0.5, true},
        {0.5, false},
        {10, true},
        {10, true},
        {10, false}}},
      {0, {{0, true}, {0, false}, {100, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    Clock::time_point start{};
    Clock::time_point now = start;
    RateLimitingSampler s(c.rate, [&] { return now; });
    for (const Step& st : c.steps) {
      now = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(st.at_seconds));
      EXPECT_EQ(s.ShouldSample({}, NewTraceID(), "x"), st.sampled) << "at " << st.at_seconds;
    }
  }
  EXPECT_EQ(RateLimitingSampler(0.5).Description(), "RateLimitingSampler{0.5}");
}

TEST(SamplerTest, RatioDecidesByTraceIDAndParentDecidesForChildren) {
  TraceID low{}, high{};
  low[15] = 2;
  high.fill(0xff);
  SpanContext sampled_parent, unsampled_parent;
  sampled_parent.trace_id = unsampled_parent.trace_id = high;
  sampled_parent.span_id = unsampled_parent.span_id = NewSpanID();
  sampled_parent.flags = kFlagSampled;
  struct Case {
    std::shared_ptr<Sampler> sampler;
    const SpanContext* parent;
    TraceID id;
    bool want;
  };
  const SpanContext root;
  const Case cases[] = {
      {TraceIDRatioSampler(0.5), &root, low, true},
      {TraceIDRatioSampler(0.5), &root, high, false},
      {TraceIDRatioSampler(0), &root, low, false},
      {TraceIDRatioSampler(1), &root, high, true},
      {ParentBasedSampler(AlwaysOffSampler()), &sampled_parent, high, true},
      {ParentBasedSampler(AlwaysOnSampler()), &unsampled_parent, low, false},
      {ParentBasedSampler(AlwaysOnSampler()), &root, low, true},
      {ParentBasedSampler(AlwaysOffSampler()), &root, low, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].sampler->ShouldSample(*cases[i].parent, cases[i].id, "x"), cases[i].want) << "case " << i;
  }
  // About the ratio of random ids.
  auto half = TraceIDRatioSampler(0.25);
  int n = 0;
  for (int i = 0; i < 20000; ++i) n += half->ShouldSample(root, NewTraceID(), "x") ? 1 : 0;
  EXPECT_NEAR(n / 20000.0, 0.25, 0.02);
}

// Threads draw from streams of one process seed: no two may share one.
TEST(TraceIDs, DistinctAcrossThreads) {
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::vector<TraceID>> traces(kThreads);
  std::vector<std::vector<SpanID>> spans(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        traces[t].push_back(NewTraceID());
        spans[t].push_back(NewSpanID());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<TraceID> all_traces;
  std::set<SpanID> all_spans;
  for (int t = 0; t < kThreads; ++t) {
    all_traces.insert(traces[t].begin(), traces[t].end());
    all_spans.insert(spans[t].begin(), spans[t].end());
  }
  EXPECT_EQ(all_traces.size(), size_t{kThreads * kEach});
  EXPECT_EQ(all_spans.size(), size_t{kThreads * kEach});
  EXPECT_FALSE(all_traces.contains(TraceID{}));
  EXPECT_FALSE(all_spans.contains(SpanID{}));
}

// ---- Tracer and processor ------------------------------------------------------

class MemoryExporter final : public SpanExporter {
 public:
  // While block is set, Export hangs past any deadline, like a collector
  // that never answers.
  Error Export(const std::vector<SpanData>& batch, Clock::time_point) override {
    std::unique_lock lock(mu);
    ++entered;
    cv.wait(lock, [&] { return !block || cancelled; });
    if (cancelled) return Error::New("cancelled");
    if (throws) throw std::runtime_error("encoder out of memory");
    if (fail) return Error::New("collector unavailable");
    for (const auto& s : batch) spans.push_back(s);
    return {};
  }
  // Like a cancelled call: the export in flight returns.
  void Cancel() override {
    {
      std::lock_guard lock(mu);
      cancelled = true;
    }
    cv.notify_all();
  }
  void Release() {
    {
      std::lock_guard lock(mu);
      block = false;
    }
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool block = false;
  bool fail = false;
  bool throws = false;
  bool cancelled = false;
  int entered = 0;
  std::vector<SpanData> spans;
};

const AttributeValue* Attr(const SpanData& s, std::string_view key) {
  for (const auto& a : s.attributes) {
    if (a.key == key) return &a.value;
  }
  return nullptr;
}

TEST(TracerTest, ParentageSamplingAndProfileAttribute) {
  auto exporter = std::make_shared<MemoryExporter>();
  auto processor = BatchSpanProcessor::New(exporter, {});
  auto provider = std::make_shared<TracerProvider>(ParentBasedSampler(AlwaysOnSampler()), processor,
                                                   ProviderOptions{.profile_id_attribute = "profile.span_id"});
  auto tracer = provider->GetTracer("test");

  // A remote sampled parent: the local root continues its trace.
  SpanContext remote;
  ASSERT_TRUE(ParseHex(kTrace, remote.trace_id.data(), 16));
  remote.span_id = NewSpanID();
  remote.flags = kFlagSampled;
  remote.remote = true;
  auto [server_ctx, server] =
      tracer->Start(ContextWithSpan(Context::Background(), NonRecordingSpan(remote)), "server", {}, SpanKind::kServer);
  auto [child_ctx, child] = tracer->Start(server_ctx, "child", {{"k", int64_t{1}}});
  child->SetErrorStatus("boom");
  child->RecordError(Error::New("boom"));
  child->End();
  child->SetAttribute("late", true);  // ignored after End
  server->End();
  server->End();  // once only

  // An unsampled remote parent: nothing recorded, but the identity
  // propagates with the parent's trace id.
  SpanContext off = remote;
  off.flags = 0;
  auto [off_ctx, off_span] = tracer->Start(ContextWithSpan(Context::Background(), NonRecordingSpan(off)), "off", {});
  SpanContext off_sc = SpanContextFromContext(off_ctx);
  EXPECT_TRUE(off_sc.IsValid());
  EXPECT_FALSE(off_sc.IsSampled());
  EXPECT_EQ(off_sc.trace_id, remote.trace_id);
  off_span->End();

  ASSERT_TRUE(processor->Flush(Clock::now() + 5s));
  ASSERT_EQ(exporter->spans.size(), 2u);
  const SpanData& c = exporter->spans[0];
  const SpanData& s = exporter->spans[1];
  EXPECT_EQ(s.name, "server");
  EXPECT_EQ(s.kind, SpanKind::kServer);
  EXPECT_EQ(s.context.TraceIDHex(), kTrace);
  EXPECT_EQ(s.parent_span_id, remote.span_id);
  ASSERT_NE(Attr(s, "profile.span_id"), nullptr);
  EXPECT_EQ(std::get<std::string>(*Attr(s, "profile.span_id")), s.context.SpanIDHex());
  EXPECT_EQ(c.parent_span_id, s.context.span_id);
  EXPECT_EQ(c.context.trace_id, s.context.trace_id);
  EXPECT_EQ(Attr(c, "profile.span_id"), nullptr);  // not a local root
  EXPECT_EQ(Attr(c, "late"), nullptr);
  EXPECT_EQ(c.status, StatusCode::kError);
  EXPECT_EQ(c.status_message, "boom");
  ASSERT_EQ(c.events.size(), 1u);
  EXPECT_EQ(c.events[0].name, "exception");
  EXPECT_LE(c.start_unix_nano, c.end_unix_nano);
  EXPECT_TRUE(provider->Shutdown(1s).ok());
  // After shut-down nothing is recorded.
  auto [late_ctx, late] = tracer->Start(Context::Background(), "late", {});
  late->End();
  EXPECT_EQ(exporter->spans.size(), 2u);
}

SpanData Named(std::string name) {
  SpanData d;
  d.name = std::move(name);
  return d;
}

TEST(BatchSpanProcessorTest, FullQueueDropsWithoutBlocking) {
  auto exporter = std::make_shared<MemoryExporter>();
  exporter->block = true;
  auto p = BatchSpanProcessor::New(exporter, {.max_queue = 4, .max_batch = 2, .delay = 1h, .export_timeout = 10s});
  // The worker takes the first full batch and blocks in Export; then the
  // queue fills and the rest is dropped, each OnEnd returning at once.
  p->OnEnd(Named("a"));
  p->OnEnd(Named("b"));
  for (int i = 0; i < 5000; ++i) {
    {
      std::lock_guard lock(exporter->mu);
      if (exporter->entered > 0) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  auto start = Clock::now();
  for (int i = 0; i < 100; ++i) p->OnEnd(Named("x"));
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(p->Dropped(), 96u);
  exporter->Release();
  ASSERT_TRUE(p->Flush(Clock::now() + 5s));
  EXPECT_EQ(p->Exported(), 6u);
  EXPECT_TRUE(p->Shutdown(Clock::now() + 1s).ok());
  EXPECT_FALSE(p->Shutdown(Clock::now() + 1s).ok());
  p->OnEnd(Named("after"));
  EXPECT_EQ(p->Dropped(), 97u);
}

TEST(BatchSpanProcessorTest, FailedExportDropsTheBatchAndShutdownKeepsItsLimit) {
  auto exporter = std::make_shared<MemoryExporter>();
  exporter->fail = true;
  auto p = BatchSpanProcessor::New(exporter, {.max_queue = 16, .max_batch = 4, .delay = 1h, .export_timeout = 10s});
  for (int i = 0; i < 6; ++i) p->OnEnd(Named("x"));
  ASSERT_TRUE(p->Flush(Clock::now() + 5s));
  EXPECT_EQ(p->Dropped(), 6u);
  EXPECT_EQ(p->ExportFailures(), 2u);
  // An exporter that throws loses its batch, not the worker.
  {
    std::lock_guard lock(exporter->mu);
    exporter->throws = true;
  }
  p->OnEnd(Named("z"));
  ASSERT_TRUE(p->Flush(Clock::now() + 5s));
  EXPECT_EQ(p->Dropped(), 7u);
  EXPECT_EQ(p->ExportFailures(), 3u);
  // An exporter that never answers: shut-down returns at its deadline and
  // cancels the export, so the worker is gone too.
  {
    std::lock_guard lock(exporter->mu);
    exporter->throws = false;
    exporter->fail = false;
    exporter->block = true;
  }
  p->OnEnd(Named("y"));
  auto start = Clock::now();
  EXPECT_FALSE(p->Shutdown(Clock::now() + 200ms).ok());
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(p->Dropped(), 8u);
  p.reset();  // joins the worker: would hang on an export still running
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(BatchSpanProcessorTest, ConcurrentSpansAreAllExportedOnShutdown) {
  auto exporter = std::make_shared<MemoryExporter>();
  auto processor = BatchSpanProcessor::New(exporter, {.max_queue = 100000, .max_batch = 64, .delay = 5ms});
  auto provider = std::make_shared<TracerProvider>(ParentBasedSampler(AlwaysOnSampler()), processor);
  auto tracer = provider->GetTracer("t");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto [ctx, span] = tracer->Start(Context::Background(), "s", {});
        span->SetAttribute("i", int64_t{i});
        span->End();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(provider->Shutdown(5s).ok());
  EXPECT_EQ(exporter->spans.size(), 2000u);
  EXPECT_EQ(processor->Dropped(), 0u);
}

}  // namespace
}  // namespace vbq::trace
