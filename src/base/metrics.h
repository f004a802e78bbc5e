// Process-wide metrics: counters, gauges and histograms with labels, exposed
// in the Prometheus text format (version 0.0.4).
//
//   auto& requests = DefaultRegistry().Counter(
//       {.name = "request_total", .namespace_ = "vantora", .subsystem = "plugin",
//        .help = "The total amount of plugin requests"},
//       {"endpoint", "status", "status_source"});
//   requests.With({"queryData", "ok", "plugin"}).Inc();
//
// Every metric is a vector: a family of children, one per combination of
// label values. A metric without labels is a vector with no label names and
// one child, exposed (as 0) from the moment it is registered; a labelled
// vector shows a child only once With() has created it.
//
// Registering a full name again with the same kind, help, label names (and
// buckets) returns the existing vector, so several places may register one
// metric. Any other re-registration, and invalid names, are programming
// errors: Register* report them as an Error, and the Counter/Gauge/Histogram
// shortcuts abort the process with the message.
//
// Children live as long as their registry, so a reference from With() may be
// kept and updated without further lookups. Updates are atomic; With() takes
// a shared lock on the common path (the child exists).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace vbq::metrics {

// ---- Snapshot model (what gathering produces, and collectors append) -----

enum class MetricType { kCounter, kGauge, kHistogram, kUntyped };

struct LabelPair {
  std::string name;
  std::string value;
  bool operator==(const LabelPair&) const = default;
};

struct Bucket {
  double upper_bound = 0;
  uint64_t cumulative_count = 0;
};

struct Sample {
  std::vector<LabelPair> labels;
  double value = 0;             // counter, gauge, untyped
  std::vector<Bucket> buckets;  // histogram: cumulative, without +Inf
  uint64_t count = 0;           // histogram: also the +Inf bucket
  double sum = 0;               // histogram
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<Sample> samples;
};

// ---- Options --------------------------------------------------------------

struct Opts {
  std::string name;
  std::string namespace_;
  std::string subsystem;
  std::string help;
};

// namespace_subsystem_name, empty parts skipped.
std::string FullName(const Opts& opts);

// .005 .01 .025 .05 .1 .25 .5 1 2.5 5 10
const std::vector<double>& DefaultBuckets();
// count buckets: start, start*factor, start*factor^2, ...
std::vector<double> ExponentialBuckets(double start, double factor, int count);
// count buckets: start, start+width, start+2*width, ...
std::vector<double> LinearBuckets(double start, double width, int count);

// ---- Children ---------------------------------------------------------------

class Counter {
 public:
  void Inc() { ints_.fetch_add(1, std::memory_order_relaxed); }
  // Counters never go down: a negative or NaN delta is ignored.
  void Add(double delta);
  double Value() const;

 private:
  // Whole increments stay exact in an integer; fractions go to a double.
  std::atomic<uint64_t> ints_{0};
  std::atomic<double> fraction_{0};
};

class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Add(double delta) { value_.fetch_add(delta, std::memory_order_relaxed); }
  void Sub(double delta) { Add(-delta); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Histogram {
 public:
  // upper_bounds: strictly increasing, finite, shared with the vector.
  explicit Histogram(const std::vector<double>* upper_bounds);
  void Observe(double v);
  uint64_t Count() const;
  double Sum() const { return sum_.load(std::memory_order_relaxed); }
  // Cumulative counts per upper bound, then the total (+Inf) last.
  std::vector<uint64_t> CumulativeCounts() const;

 private:
  const std::vector<double>* upper_bounds_;
  // One slot per bound plus the overflow (+Inf) slot; not cumulative.
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

// ---- Vectors ----------------------------------------------------------------

class Registry;

namespace detail {

// Thread-safe: every method may be called concurrently; children are
// created once and never removed, and update themselves atomically.
class VecBase {
 public:
  VecBase(std::string name, std::string help, MetricType type, std::vector<std::string> label_names);
  virtual ~VecBase() = default;
  VecBase(const VecBase&) = delete;
  VecBase& operator=(const VecBase&) = delete;

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  MetricType type() const { return type_; }
  const std::vector<std::string>& label_names() const { return label_names_; }

  // Appends this vector's family (no samples when no child exists yet).
  MetricFamily Collect() const;

 protected:
  void* Find(std::span<const std::string_view> values) const;
  void* FindOrCreate(std::span<const std::string_view> values);
  virtual std::shared_ptr<void> NewChild() const = 0;
  virtual void Fill(const void* child, Sample& out) const = 0;

 private:
  struct Entry {
    std::vector<std::string> values;
    std::shared_ptr<void> child;
  };
  static std::string Key(std::span<const std::string_view> values);

  // Constant after construction.
  std::string name_;
  std::string help_;
  MetricType type_;
  std::vector<std::string> label_names_;
  mutable std::shared_mutex mu_;  // guards children_ (the map, not the children)
  std::unordered_map<std::string, Entry> children_;
};

std::vector<std::string_view> Views(std::span<const std::string> values);

}  // namespace detail

// Label values are given in the order of the vector's label names; a wrong
// count aborts (a programming error, like an unknown column).
template <typename Child>
class Vec : public detail::VecBase {
 public:
  using VecBase::VecBase;

  Child& With(std::initializer_list<std::string_view> values) {
    return *static_cast<Child*>(FindOrCreate(std::span(values.begin(), values.size())));
  }
  Child& With(std::span<const std::string_view> values) { return *static_cast<Child*>(FindOrCreate(values)); }
  Child& With(std::span<const std::string> values) {
    auto views = detail::Views(values);
    return *static_cast<Child*>(FindOrCreate(views));
  }
  // The child for these values, or nullptr when none was created yet.
  Child* Get(std::initializer_list<std::string_view> values) const {
    return static_cast<Child*>(Find(std::span(values.begin(), values.size())));
  }
};

class CounterVec final : public Vec<Counter> {
 public:
  CounterVec(std::string name, std::string help, std::vector<std::string> label_names)
      : Vec(std::move(name), std::move(help), MetricType::kCounter, std::move(label_names)) {}

 private:
  std::shared_ptr<void> NewChild() const override { return std::make_shared<Counter>(); }
  void Fill(const void* child, Sample& out) const override;
};

class GaugeVec final : public Vec<Gauge> {
 public:
  GaugeVec(std::string name, std::string help, std::vector<std::string> label_names)
      : Vec(std::move(name), std::move(help), MetricType::kGauge, std::move(label_names)) {}

 private:
  std::shared_ptr<void> NewChild() const override { return std::make_shared<Gauge>(); }
  void Fill(const void* child, Sample& out) const override;
};

class HistogramVec final : public Vec<Histogram> {
 public:
  HistogramVec(std::string name, std::string help, std::vector<std::string> label_names,
               std::vector<double> upper_bounds)
      : Vec(std::move(name), std::move(help), MetricType::kHistogram, std::move(label_names)),
        upper_bounds_(std::move(upper_bounds)) {}
  const std::vector<double>& upper_bounds() const { return upper_bounds_; }

 private:
  std::shared_ptr<void> NewChild() const override;
  void Fill(const void* child, Sample& out) const override;
  std::vector<double> upper_bounds_;
};

// ---- Registry ---------------------------------------------------------------

// Appends computed families at gather time. Called without registry locks
// held, possibly from several threads at once.
using Collector = std::function<void(std::vector<MetricFamily>& out)>;

// Thread-safe: every method may be called concurrently; registered vectors
// are never removed, so their pointers stay valid without the lock.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Result<CounterVec*> RegisterCounter(const Opts& opts, std::vector<std::string> label_names = {});
  Result<GaugeVec*> RegisterGauge(const Opts& opts, std::vector<std::string> label_names = {});
  // Empty buckets mean DefaultBuckets(); a trailing +Inf is dropped; the rest
  // must be strictly increasing.
  Result<HistogramVec*> RegisterHistogram(const Opts& opts, std::vector<std::string> label_names = {},
                                          std::vector<double> buckets = {});

  // The same, aborting with the error's message on failure.
  CounterVec& Counter(const Opts& opts, std::vector<std::string> label_names = {});
  GaugeVec& Gauge(const Opts& opts, std::vector<std::string> label_names = {});
  HistogramVec& Histogram(const Opts& opts, std::vector<std::string> label_names = {},
                          std::vector<double> buckets = {});

  // Returns an id for UnregisterCollector.
  uint64_t RegisterCollector(Collector collector);
  void UnregisterCollector(uint64_t id);

  // All families with at least one sample, sorted by name; each family's
  // labels sorted by name and its samples by label values. Fails on
  // collector output that cannot be exposed (invalid or clashing names,
  // duplicate label sets, kind conflicts), naming the first problem.
  Result<std::vector<MetricFamily>> Gather() const;
  // Gather() in the text exposition format.
  Result<std::string> WriteText() const;

 private:
  Result<detail::VecBase*> Register(const Opts& opts, MetricType type, std::vector<std::string> label_names,
                                    const std::vector<double>* buckets);

  mutable std::mutex mu_;  // guards vecs_, collectors_, next_collector_id_
  std::map<std::string, std::unique_ptr<detail::VecBase>> vecs_;
  std::map<uint64_t, Collector> collectors_;
  uint64_t next_collector_id_ = 1;
};

// A label value made from a name: ASCII letters and underscores stay,
// digits unless first, spaces become underscores, everything else is
// dropped. Fails for an empty name ("label name cannot be empty") and when
// nothing is left ("label name only contains invalid chars: %q").
Result<std::string> SanitizeLabelName(std::string_view name);

// The process-wide registry, created on first use with the process collector.
Registry& DefaultRegistry();

// Registers the process_* metrics (CPU, memory, file descriptors, start time)
// read from /proc/self at gather time.
void RegisterProcessCollector(Registry& registry);

// ---- Text exposition ---------------------------------------------------------

// Content type of WriteText's output.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Writes families as given (no sorting) in the text exposition format.
std::string FormatText(std::span<const MetricFamily> families);
// A sample value as the text format writes it: shortest round-trip digits,
// exponent form below 1e-4 and from 1e6 on ("1e+06"), "+Inf", "-Inf", "NaN".
std::string FormatValue(double v);
std::string EscapeHelp(std::string_view help);
std::string EscapeLabelValue(std::string_view value);

bool ValidMetricName(std::string_view name);
bool ValidLabelName(std::string_view name);

}  // namespace vbq::metrics
