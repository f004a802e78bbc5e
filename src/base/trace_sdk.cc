/*
 * Implements the tracing SDK: random trace and span ids, samplers, recording spans, a batching
 * span processor and the tracer that ties them together. SdkTracer::Start asks the provider's
 * sampler. An unsampled span becomes a NonRecordingSpan. A sampled one becomes a RecordingSpan,
 * whose End passes its SpanData to the provider's processor. BatchSpanProcessor queues that data
 * under one mutex, and its own thread exports it in batches on a timer, when a batch fills, on
 * Flush, or on shutdown. Shutdown of the provider stops new sampling; shutdown of the processor
 * drains the queue until a deadline.
 */
#include "base/trace_sdk.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <random>

namespace vbq::trace {

namespace {

// xoshiro256** per thread. The operating system's random source is read
// once per process; each thread derives its own stream from that seed and a
// thread counter, so that the threads a server keeps starting do not each
// pay for a system draw and a large generator state before their first id.
class IDGenerator {
 public:
  IDGenerator() {
    // Function-local static initialization runs once, even if several threads construct their
    // first generator together.
    static const std::array<uint64_t, 4> process_seed = [] {
      std::random_device rd;
      std::array<uint64_t, 4> seed{};
      for (uint64_t& w : seed) w = static_cast<uint64_t>(rd()) << 32 | rd();
      return seed;
    }();
    static std::atomic<uint64_t> threads{0};
    // Each thread takes a different counter value, so each thread's SplitMix walk starts from a
    // different point.
    uint64_t x = process_seed[0] ^ threads.fetch_add(1, std::memory_order_relaxed) * 0xD1B54A32D192ED03ULL;
    for (size_t i = 0; i < 4; ++i) s_[i] = SplitMix(x) ^ process_seed[i];
    if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 1;  // the one state xoshiro cannot leave
  }
  // Returns the output computed from s_[1] before the state advances.
  uint64_t operator()() {
    const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }

 private:
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  static uint64_t SplitMix(uint64_t& x) {
    uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::array<uint64_t, 4> s_{};
};

IDGenerator& Generator() {
  // Each thread lazily builds its own generator on first use, so drawing an id takes no lock.
  thread_local IDGenerator gen;
  return gen;
}

template <size_t N>
std::array<uint8_t, N> RandomID() {
  std::array<uint8_t, N> id{};
  // Fills the id eight bytes per draw: two draws for a 16-byte trace id, one for a span id. An
  // all-zero result is drawn again, because SpanContext::IsValid rejects zero ids.
  do {
    for (size_t i = 0; i < N; i += 8) {
      uint64_t v = Generator()();
      std::memcpy(id.data() + i, &v, std::min<size_t>(8, N - i));
    }
  } while (std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; }));
  return id;
}

class ConstSampler final : public Sampler {
 public:
  explicit ConstSampler(bool on) : on_(on) {}
  bool ShouldSample(const SpanContext&, const TraceID&, std::string_view) override { return on_; }
  std::string Description() const override { return on_ ? "AlwaysOnSampler" : "AlwaysOffSampler"; }

 private:
  const bool on_;
};

class RatioSampler final : public Sampler {
 public:
  explicit RatioSampler(double ratio) : ratio_(ratio) {
    // The lower 8 bytes of the trace id, halved, against ratio * 2^63.
    threshold_ = ratio <= 0 ? 0 : static_cast<uint64_t>(ratio * 9223372036854775808.0);
  }
  // The decision depends only on the trace id, so every process using the same ratio agrees for a
  // given trace.
  bool ShouldSample(const SpanContext&, const TraceID& trace_id, std::string_view) override {
    uint64_t x = 0;
    // Bytes 8..15 are read big-endian. Shifting right by one keeps the value below 2^63, on the
    // same scale as the threshold. With ratio 0.25 the threshold is 2^61, so roughly a quarter of
    // ids pass.
    for (size_t i = 8; i < 16; ++i) x = x << 8 | trace_id[i];
    return (x >> 1) < threshold_;
  }
  std::string Description() const override { return fmt::format("TraceIDRatioBased{{{}}}", ratio_); }

 private:
  const double ratio_;
  uint64_t threshold_;
};

class ParentBased final : public Sampler {
 public:
  explicit ParentBased(std::shared_ptr<Sampler> root) : root_(std::move(root)) {}
  bool ShouldSample(const SpanContext& parent, const TraceID& trace_id, std::string_view name) override {
    // A valid parent, local or remote, decides alone; the root sampler is consulted only for new
    // traces.
    if (parent.IsValid()) return parent.IsSampled();
    return root_->ShouldSample(parent, trace_id, name);
  }
  std::string Description() const override { return "ParentBased{root:" + root_->Description() + "}"; }

 private:
  const std::shared_ptr<Sampler> root_;
};

class RecordingSpan final : public Span {
 public:
  // context_ is copied out of data before data is moved, so the identity stays readable after End.
  RecordingSpan(std::shared_ptr<TracerProvider> provider, SpanData data)
      : provider_(std::move(provider)), context_(data.context), data_(std::move(data)) {}
  // A span dropped without End is still ended and handed to the processor.
  ~RecordingSpan() override { End(); }

  void SetAttribute(std::string_view key, AttributeValue value) override {
    std::lock_guard lock(mu_);
    if (ended_) return;
    for (Attribute& a : data_.attributes) {
      // An existing key is overwritten even when the limit is reached; only new keys count against
      // max_attributes.
      if (a.key == key) {
        a.value = std::move(value);
        return;
      }
    }
    // Attributes past the limit are counted in dropped_attributes rather than stored.
    if (data_.attributes.size() >= provider_->options().max_attributes) {
      ++data_.dropped_attributes;
      return;
    }
    data_.attributes.push_back({std::string(key), std::move(value)});
  }
  void SetErrorStatus(std::string_view description) override {
    std::lock_guard lock(mu_);
    if (ended_) return;
    data_.status = StatusCode::kError;
    data_.status_message = std::string(description);
  }
  void RecordError(const Error& err) override {
    std::lock_guard lock(mu_);
    if (ended_) return;
    SpanEvent event{.name = "exception", .time_unix_nano = UnixNanos(), .attributes = {}};
    event.attributes.push_back(Attribute{"exception.message", std::string(err.message())});
    data_.events.push_back(std::move(event));
  }
  // The data is moved out under the lock and handed to the processor after releasing it, so a slow
  // OnEnd never blocks other calls on this span. ended_ makes a second End, including the one from
  // the destructor, do nothing.
  void End() override {
    SpanData done;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      data_.end_unix_nano = UnixNanos();
      done = std::move(data_);
    }
    // After provider shutdown, ended spans are discarded instead of queued.
    if (!provider_->shut_down()) provider_->processor().OnEnd(std::move(done));
  }
  std::string TraceID() const override { return context_.TraceIDHex(); }
  SpanContext GetSpanContext() const override { return context_; }

 private:
  const std::shared_ptr<TracerProvider> provider_;
  const SpanContext context_;
  std::mutex mu_;  // guards data_, ended_
  SpanData data_;
  bool ended_ = false;
};

// max_queue 0 becomes 1. max_batch is clamped to max_queue: max_queue 512 with max_batch 0 or 1000
// gives 512. A batch can therefore always fill.
BatchOptions Sane(BatchOptions opts) {
  if (opts.max_queue == 0) opts.max_queue = 1;
  if (opts.max_batch == 0 || opts.max_batch > opts.max_queue) opts.max_batch = opts.max_queue;
  return opts;
}

}  // namespace

// Wall-clock time, so span timestamps follow any system clock adjustment.
int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TraceID NewTraceID() { return RandomID<16>(); }
SpanID NewSpanID() { return RandomID<8>(); }

std::shared_ptr<Sampler> AlwaysOnSampler() { return std::make_shared<ConstSampler>(true); }
std::shared_ptr<Sampler> AlwaysOffSampler() { return std::make_shared<ConstSampler>(false); }
std::shared_ptr<Sampler> TraceIDRatioSampler(double ratio) {
  // Ratios of 1 or more sample everything, which keeps the threshold product from reaching 2^64.
  if (ratio >= 1) return AlwaysOnSampler();
  return std::make_shared<RatioSampler>(ratio);
}
std::shared_ptr<Sampler> ParentBasedSampler(std::shared_ptr<Sampler> root) {
  return std::make_shared<ParentBased>(std::move(root));
}

// ---- Rate limiting ---------------------------------------------------------------

RateLimitingSampler::RateLimitingSampler(double rate, Now now)
    : rate_(rate), capacity_(std::max(rate, 1.0)), now_(std::move(now)), balance_(capacity_), last_refill_(now_()) {}

// Token bucket that refills only when it runs dry. capacity is at least 1, so a rate below 1 still
// allows single spans. With rate 2 the bucket starts with 2 tokens, and two instant spans pass. A
// span 0.25 s later refills to 0.5 and is refused. One at 0.75 s refills by 1.0 to 1.5 and passes,
// leaving 0.5.
bool RateLimitingSampler::ShouldSample(const SpanContext&, const TraceID&, std::string_view) {
  std::lock_guard lock(mu_);
  if (balance_ >= 1) {
    balance_ -= 1;
    return true;
  }
  Clock::time_point now = now_();
  double elapsed = std::chrono::duration<double>(now - last_refill_).count();
  // Refill is capped at capacity, so a long idle period allows at most a burst of capacity spans.
  balance_ = std::min(capacity_, balance_ + elapsed * rate_);
  last_refill_ = now;
  if (balance_ >= 1) {
    balance_ -= 1;
    return true;
  }
  return false;
}

std::string RateLimitingSampler::Description() const { return fmt::format("RateLimitingSampler{{{}}}", rate_); }

// ---- Switchable ------------------------------------------------------------------

void SwitchableSampler::Set(std::shared_ptr<Sampler> s) {
  std::lock_guard lock(mu_);
  current_ = std::move(s);
}
std::shared_ptr<Sampler> SwitchableSampler::Get() const {
  std::lock_guard lock(mu_);
  return current_;
}
bool SwitchableSampler::ShouldSample(const SpanContext& parent, const TraceID& trace_id, std::string_view name) {
  // The sampler is copied under the lock and called outside it, so a concurrent Set cannot destroy
  // it mid-call or serialize sampling.
  return Get()->ShouldSample(parent, trace_id, name);
}
std::string SwitchableSampler::Description() const { return Get()->Description(); }

// ---- Batch processor -----------------------------------------------------------

std::shared_ptr<BatchSpanProcessor> BatchSpanProcessor::New(std::shared_ptr<SpanExporter> exporter, BatchOptions opts) {
  std::shared_ptr<BatchSpanProcessor> p(new BatchSpanProcessor(std::move(exporter), opts));
  // The thread holds a raw pointer; this is sound because the destructor joins the thread before
  // any member is destroyed.
  p->thread_ = std::thread([p = p.get()] { p->Run(); });
  return p;
}

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions opts)
    : exporter_(std::move(exporter)), opts_(Sane(opts)) {}

BatchSpanProcessor::~BatchSpanProcessor() {
  bool running = false;
  {
    std::lock_guard lock(mu_);
    if (!stop_) {
      stop_ = true;
      // Without a prior Shutdown, the deadline is set to now, so Run drops whatever is still
      // queued instead of exporting it.
      stop_deadline_ = Clock::now();  // nothing more is exported
    }
    running = !stopped_;
  }
  cv_.notify_all();
  // Cancel ends an export that may still be blocking the thread, so the join below can return.
  if (running) exporter_->Cancel();
  if (thread_.joinable()) thread_.join();
}

void BatchSpanProcessor::OnEnd(SpanData span) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    // Spans are dropped, and counted, once shutdown has begun or the queue holds max_queue
    // entries.
    if (stop_ || queue_.size() >= opts_.max_queue) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    queue_.push_back(std::move(span));
    // The exporter thread is woken only when the queue reaches exactly max_batch; smaller queues
    // wait for the delay timer.
    wake = queue_.size() == opts_.max_batch;
  }
  if (wake) cv_.notify_all();
}

bool BatchSpanProcessor::Flush(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (stopped_) return true;
  // Each caller gets a ticket; Run completes it by raising flushes_done_ to at least the requests
  // seen when it started draining.
  uint64_t ticket = ++flush_requests_;
  cv_.notify_all();
  // Returns false if the deadline passes first. Returns true once the flush completes or the
  // processor has stopped, including a stop that dropped spans.
  return done_cv_.wait_until(lock, deadline, [&] { return flushes_done_ >= ticket || stopped_; });
}

Error BatchSpanProcessor::Shutdown(Clock::time_point deadline) {
  {
    std::lock_guard lock(mu_);
    // Only the first call drains; later calls and OnEnd see stop_ and get an error or a drop.
    if (stop_) return Error::New("span processor already shut down");
    stop_ = true;
    stop_deadline_ = deadline;
  }
  cv_.notify_all();
  std::unique_lock lock(mu_);
  // The predicate is true once Run has drained or dropped the queue and returned.
  if (done_cv_.wait_until(lock, deadline, [&] { return stopped_; })) return {};
  // An export that outlives the deadline (a collector that accepts and
  // never answers) would hold the process at exit: end it.
  lock.unlock();
  exporter_->Cancel();
  lock.lock();
  // After cancelling, the thread gets a short grace period to mark itself stopped. An error is
  // returned either way, because the deadline was missed.
  done_cv_.wait_for(lock, std::chrono::milliseconds(250), [&] { return stopped_; });
  return Error::New("context deadline exceeded");
}

void BatchSpanProcessor::Run() {
  // Export is best effort: under CPU contention requests go first, and a
  // starved exporter shows as dropped spans rather than slower requests.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
  std::unique_lock lock(mu_);
  // The timer deadline comes from opts_.delay, so a partial queue is exported at most one delay
  // after the last wake.
  Clock::time_point next = Clock::now() + opts_.delay;
  for (;;) {
    cv_.wait_until(lock, next,
                   [&] { return stop_ || queue_.size() >= opts_.max_batch || flush_requests_ > flushes_done_; });
    // stop_ and flush_requests_ are read once, under the lock. A flush requested during this drain
    // waits for the next pass.
    const bool stopping = stop_;
    const uint64_t flush_goal = flush_requests_;
    // Drain in batches: everything when stopping or flushing, else one due
    // batch.
    const bool drain_all = stopping || flush_goal > flushes_done_;
    do {
      if (queue_.empty()) break;
      // The deadline is checked before each batch; anything left after it is counted as dropped
      // rather than exported.
      if (stopping && Clock::now() >= stop_deadline_) {
        dropped_.fetch_add(queue_.size(), std::memory_order_relaxed);
        queue_.clear();
        break;
      }
      // Requests ending spans wait on this lock: take a batch that is the
      // whole queue by swapping it out, and move it into the batch unlocked.
      std::deque<SpanData> taken;
      // A queue no larger than max_batch is swapped out whole in constant time; a larger one gives
      // up exactly max_batch spans.
      if (queue_.size() <= opts_.max_batch) {
        taken.swap(queue_);
      } else {
        for (size_t i = 0; i < opts_.max_batch; ++i) {
          taken.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
      }
      Clock::time_point deadline = Clock::now() + opts_.export_timeout;
      // While stopping, an export may not run past the shutdown deadline even if export_timeout is
      // longer.
      if (stopping) deadline = std::min(deadline, stop_deadline_);
      lock.unlock();
      // The batch is built, exported and destroyed without the lock, so OnEnd keeps queueing
      // during a slow export.
      std::vector<SpanData> batch(std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
      taken.clear();
      Error err;
      try {
        err = exporter_->Export(batch, deadline);
      } catch (const std::exception& e) {
        // Telemetry never ends the process: the batch is lost, like a
        // failed export.
        err = Errorf("traces export: {}", e.what());
      } catch (...) {
        err = Error::New("traces export: unknown exception");
      }
      // A failed export loses its whole batch: one failure is counted, and all its spans are
      // counted as dropped.
      if (err.ok()) {
        exported_.fetch_add(batch.size(), std::memory_order_relaxed);
      } else {
        failures_.fetch_add(1, std::memory_order_relaxed);
        dropped_.fetch_add(batch.size(), std::memory_order_relaxed);
      }
      batch.clear();
      lock.lock();
    } while (drain_all);
    // max keeps flushes_done_ from moving backwards, so tickets already completed stay completed.
    flushes_done_ = std::max(flushes_done_, flush_goal);
    next = Clock::now() + opts_.delay;
    if (stopping) {
      // stopped_ is set only after draining, so Flush and Shutdown waiting on done_cv_ see a final
      // state.
      stopped_ = true;
      done_cv_.notify_all();
      return;
    }
    done_cv_.notify_all();
  }
}

// ---- Provider -------------------------------------------------------------------

TracerProvider::TracerProvider(std::shared_ptr<Sampler> sampler, std::shared_ptr<SpanProcessor> processor,
                               ProviderOptions opts)
    : sampler_(std::move(sampler)), processor_(std::move(processor)), opts_(std::move(opts)) {}

Error TracerProvider::Shutdown(Clock::duration limit) {
  // exchange makes only the first call shut the processor down. It also makes later Start calls
  // unsampled, and later span Ends discarded.
  if (shut_down_.exchange(true, std::memory_order_acq_rel)) return Error::New("tracer provider already shut down");
  return processor_->Shutdown(Clock::now() + limit);
}

std::pair<Context, std::shared_ptr<Span>> SdkTracer::Start(const Context& ctx, std::string_view name,
                                                           std::vector<Attribute> attributes, SpanKind kind) {
  SpanContext parent = SpanContextFromContext(ctx);
  SpanContext sc;
  // A child continues its parent's trace. Only a span without a valid parent starts a new trace
  // id, but every span gets a fresh span id.
  sc.trace_id = parent.IsValid() ? parent.trace_id : NewTraceID();
  sc.span_id = NewSpanID();
  if (parent.IsValid()) sc.trace_state = parent.trace_state;
  // After shutdown the sampler is not consulted at all.
  const bool sampled = !provider_->shut_down() && provider_->sampler().ShouldSample(parent, sc.trace_id, name);
  if (!sampled) {
    // Unrecorded, but children and other processes still see the trace.
    auto span = NonRecordingSpan(std::move(sc));
    return {ContextWithSpan(ctx, span), span};
  }
  sc.flags = kFlagSampled;
  SpanData data;
  data.context = sc;
  if (parent.IsValid()) data.parent_span_id = parent.span_id;
  data.name = std::string(name);
  data.kind = kind;
  data.start_unix_nano = UnixNanos();
  data.attributes = std::move(attributes);
  // Room for what callers add later without regrowing.
  data.attributes.reserve(data.attributes.size() + 8);
  // Initial attributes beyond max_attributes are cut from the end: with a limit of 128 and 130
  // given, the last 2 are dropped and counted.
  if (data.attributes.size() > provider_->options().max_attributes) {
    data.dropped_attributes = static_cast<uint32_t>(data.attributes.size() - provider_->options().max_attributes);
    data.attributes.resize(provider_->options().max_attributes);
  }
  const std::string& profile_attr = provider_->options().profile_id_attribute;
  // A span whose parent came from another process counts as a local root, so each process's entry
  // span gets the profile attribute.
  const bool local_root = !parent.IsValid() || parent.remote;
  auto span = std::make_shared<RecordingSpan>(provider_, std::move(data));
  // The attribute value is the span's own span id in hex; SetAttribute applies the usual attribute
  // limit.
  if (local_root && !profile_attr.empty()) span->SetAttribute(profile_attr, sc.SpanIDHex());
  return {ContextWithSpan(ctx, span), span};
}

}  // namespace vbq::trace
