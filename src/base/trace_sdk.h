// The tracer behind trace::SetTracer: random ids, parent-based samplers,
// recording spans and a batching processor in front of an exporter.
//
//   auto processor = trace::BatchSpanProcessor::New(exporter, {});
//   auto provider = std::make_shared<trace::TracerProvider>(
//       trace::ParentBasedSampler(trace::TraceIDRatioSampler(0.1)), processor);
//   trace::SetTracer(provider->GetTracer("my-plugin"));
//   ...
//   provider->Shutdown(std::chrono::seconds(5));
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/trace.h"

namespace vbq::trace {

enum class SpanKind : uint8_t { kInternal = 1, kServer = 2, kClient = 3 };
enum class StatusCode : uint8_t { kUnset = 0, kOk = 1, kError = 2 };

struct SpanEvent {
  std::string name;
  int64_t time_unix_nano = 0;
  std::vector<Attribute> attributes;
};

// A finished span as handed to the exporter.
struct SpanData {
  SpanContext context;
  SpanID parent_span_id{};  // all zeros for a root span
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  int64_t start_unix_nano = 0;
  int64_t end_unix_nano = 0;
  std::vector<Attribute> attributes;
  uint32_t dropped_attributes = 0;
  std::vector<SpanEvent> events;
  StatusCode status = StatusCode::kUnset;
  std::string status_message;
};

// Ids from a per-thread generator seeded by the operating system's random
// source; never all zeros.
TraceID NewTraceID();
SpanID NewSpanID();

// ---- Samplers -------------------------------------------------------------------

class Sampler {
 public:
  virtual ~Sampler() = default;
  // parent is invalid for a root span.
  virtual bool ShouldSample(const SpanContext& parent, const TraceID& trace_id, std::string_view name) = 0;
  virtual std::string Description() const = 0;
};

std::shared_ptr<Sampler> AlwaysOnSampler();
std::shared_ptr<Sampler> AlwaysOffSampler();
// Samples the fraction ratio of traces, decided by the trace id alone so
// that every process of a trace agrees. ratio >= 1 samples all, <= 0 none.
std::shared_ptr<Sampler> TraceIDRatioSampler(double ratio);
// A sampled parent gives a sampled child, an unsampled parent an unsampled
// one; root spans follow root.
std::shared_ptr<Sampler> ParentBasedSampler(std::shared_ptr<Sampler> root);

// A token bucket of at most max(rate, 1) tokens refilled at rate per
// second; a root span is sampled when it can take a token. Thread-safe.
class RateLimitingSampler final : public Sampler {
 public:
  using Now = std::function<Clock::time_point()>;
  explicit RateLimitingSampler(
      double rate, Now now = [] { return Clock::now(); });
  bool ShouldSample(const SpanContext& parent, const TraceID& trace_id, std::string_view name) override;
  std::string Description() const override;

 private:
  const double rate_;
  const double capacity_;
  const Now now_;
  std::mutex mu_;  // guards balance_, last_refill_
  double balance_;
  Clock::time_point last_refill_;
};

// Delegates to a sampler that can be replaced while spans are started
// (the remote-controlled sampler swaps strategies this way).
class SwitchableSampler final : public Sampler {
 public:
  explicit SwitchableSampler(std::shared_ptr<Sampler> initial) : current_(std::move(initial)) {}
  void Set(std::shared_ptr<Sampler> s);
  std::shared_ptr<Sampler> Get() const;
  bool ShouldSample(const SpanContext& parent, const TraceID& trace_id, std::string_view name) override;
  std::string Description() const override;

 private:
  mutable std::mutex mu_;  // guards current_
  std::shared_ptr<Sampler> current_;
};

// ---- Export ---------------------------------------------------------------------

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends batch; gives up at deadline.
  virtual Error Export(const std::vector<SpanData>& batch, Clock::time_point deadline) = 0;
  // Ends an export in flight at once and fails later ones; called from
  // another thread when a shut-down runs out of time.
  virtual void Cancel() {}
};

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  // Called once per sampled span when it ends; must not block.
  virtual void OnEnd(SpanData span) = 0;
  // Exports what is pending and stops; gives up at deadline.
  virtual Error Shutdown(Clock::time_point deadline) = 0;
};

struct BatchOptions {
  size_t max_queue = 2048;
  size_t max_batch = 512;
  Clock::duration delay = std::chrono::seconds(5);
  Clock::duration export_timeout = std::chrono::seconds(30);
};

// Queues ended spans and exports them in batches from one background
// thread. A full queue drops the span (counted) instead of blocking the
// request that ended it; a failed export drops its batch. Shutdown keeps
// its deadline whatever the exporter does: an export still running then is
// cancelled.
class BatchSpanProcessor final : public SpanProcessor, public std::enable_shared_from_this<BatchSpanProcessor> {
 public:
  static std::shared_ptr<BatchSpanProcessor> New(std::shared_ptr<SpanExporter> exporter, BatchOptions opts);
  ~BatchSpanProcessor() override;
  void OnEnd(SpanData span) override;
  Error Shutdown(Clock::time_point deadline) override;
  // Exports everything queued so far; true when done before deadline.
  bool Flush(Clock::time_point deadline);

  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  uint64_t Exported() const { return exported_.load(std::memory_order_relaxed); }
  uint64_t ExportFailures() const { return failures_.load(std::memory_order_relaxed); }

 private:
  BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions opts);
  void Run();

  const std::shared_ptr<SpanExporter> exporter_;
  const BatchOptions opts_;
  std::mutex mu_;               // guards the fields below up to thread_
  std::condition_variable cv_;  // wakes the worker: a full batch, a flush or stop
  std::condition_variable done_cv_;
  std::deque<SpanData> queue_;
  bool stop_ = false;
  bool stopped_ = false;  // the worker has exited
  uint64_t flush_requests_ = 0;
  uint64_t flushes_done_ = 0;
  Clock::time_point stop_deadline_{};
  std::thread thread_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> exported_{0};
  std::atomic<uint64_t> failures_{0};
};

// ---- Provider -------------------------------------------------------------------

class TracerProvider;

// Starts spans; sampled ones are recorded and go to the provider's
// processor when they end.
class SdkTracer final : public Tracer {
 public:
  SdkTracer(std::shared_ptr<TracerProvider> provider, std::string name)
      : provider_(std::move(provider)), name_(std::move(name)) {}
  std::pair<Context, std::shared_ptr<Span>> Start(const Context& ctx, std::string_view name,
                                                  std::vector<Attribute> attributes) override {
    return Start(ctx, name, std::move(attributes), SpanKind::kInternal);
  }
  std::pair<Context, std::shared_ptr<Span>> Start(const Context& ctx, std::string_view name,
                                                  std::vector<Attribute> attributes, SpanKind kind);
  const std::string& name() const { return name_; }

 private:
  const std::shared_ptr<TracerProvider> provider_;
  const std::string name_;
};

struct ProviderOptions {
  // Sampled spans without a local parent also get their own span id under
  // this attribute, so that profiles taken while they run can be found
  // from the trace; empty: none.
  std::string profile_id_attribute;
  // At most this many attributes per span; more are counted as dropped.
  size_t max_attributes = 128;
};

class TracerProvider final : public std::enable_shared_from_this<TracerProvider> {
 public:
  TracerProvider(std::shared_ptr<Sampler> sampler, std::shared_ptr<SpanProcessor> processor, ProviderOptions opts = {});
  std::shared_ptr<SdkTracer> GetTracer(std::string name) {
    return std::make_shared<SdkTracer>(shared_from_this(), std::move(name));
  }
  // Stops the processor (exporting what is pending) within limit; later
  // spans are not recorded.
  Error Shutdown(Clock::duration limit);

  Sampler& sampler() const { return *sampler_; }
  SpanProcessor& processor() const { return *processor_; }
  const ProviderOptions& options() const { return opts_; }
  bool shut_down() const { return shut_down_.load(std::memory_order_acquire); }

 private:
  const std::shared_ptr<Sampler> sampler_;
  const std::shared_ptr<SpanProcessor> processor_;
  const ProviderOptions opts_;
  std::atomic<bool> shut_down_{false};
};

// Wall-clock time as nanoseconds since the Unix epoch.
int64_t UnixNanos();

}  // namespace vbq::trace
