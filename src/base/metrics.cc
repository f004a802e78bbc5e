/*
 * Implements the metrics registry, its child metrics, the Prometheus text output and a /proc-based
 * process collector. Register* validate a name and label set, then return an existing vector or
 * create one under the registry mutex. With() reaches a child through FindOrCreate, keyed by the
 * encoded label values under the vector's own shared mutex. Gather copies the vector pointers and
 * collectors while holding the registry mutex, collects from them after releasing it, then merges
 * families by name and sorts and validates each one. WriteText passes the result to FormatText,
 * which relies on that order and on the le and +Inf rules that registration enforces.
 */
#include "base/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include "base/result.h"
#include "base/strings.h"

namespace vbq::metrics {
namespace {

// Used for programming errors such as a wrong label count or a failed shortcut registration;
// abort() ends the process without unwinding, so no destructors run after the message.
[[noreturn]] void Die(std::string_view message) {
  std::fprintf(stderr, "metrics: %.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

// Any value that is not one of the three named kinds, including kUntyped, falls through to
// "untyped".
std::string_view TypeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
    case MetricType::kUntyped:
      break;
  }
  return "untyped";
}

}  // namespace

// ---- Options --------------------------------------------------------------

std::string FullName(const Opts& opts) {
  // An empty name yields "" even when namespace_ or subsystem is set, and ValidMetricName then
  // rejects it; e.g. {namespace_ "vantora", subsystem "", name "x"} gives "vantora_x".
  if (opts.name.empty()) return "";
  std::string out;
  for (const std::string* part : {&opts.namespace_, &opts.subsystem, &opts.name}) {
    if (part->empty()) continue;
    if (!out.empty()) out += '_';
    out += *part;
  }
  return out;
}

const std::vector<double>& DefaultBuckets() {
  // Built once on first call (function-local static initialisation is thread-safe);
  // NormalizeBuckets copies it into each histogram vector.
  static const std::vector<double> buckets = {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10};
  return buckets;
}

// Example: start 1, factor 2, count 4 gives 1, 2, 4, 8; a count of 0 or less gives an empty list,
// which RegisterHistogram replaces with DefaultBuckets().
std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(start);
    start *= factor;
  }
  return out;
}

std::vector<double> LinearBuckets(double start, double width, int count) {
  std::vector<double> out;
  // Each bound is computed from i rather than by repeated addition, so rounding does not
  // accumulate; start 0, width 5, count 3 gives 0, 5, 10.
  for (int i = 0; i < count; ++i) out.push_back(start + width * i);
  return out;
}

// ---- Children ---------------------------------------------------------------

void Counter::Add(double delta) {
  // One test rejects both negatives and NaN, because every comparison with NaN is false.
  if (!(delta >= 0)) return;
  // Whole deltas below 2^53 convert exactly; keep them in the integer.
  if (delta < 9007199254740992.0 && delta == std::floor(delta)) {
    // Example: Add(3.0) lands here as 3 in the integer, while Add(2.5) or +Inf go to the double
    // below.
    ints_.fetch_add(static_cast<uint64_t>(delta), std::memory_order_relaxed);
  } else {
    fraction_.fetch_add(delta, std::memory_order_relaxed);
  }
}

double Counter::Value() const {
  // Two separate relaxed loads, so a concurrent Add may be visible in one part before the other;
  // the integer is converted to double here.
  return static_cast<double>(ints_.load(std::memory_order_relaxed)) + fraction_.load(std::memory_order_relaxed);
}

Histogram::Histogram(const std::vector<double>* upper_bounds)
    : upper_bounds_(upper_bounds), counts_(new std::atomic<uint64_t>[upper_bounds->size() + 1]) {
  // Every slot is explicitly stored as zero, so counts start from a known value however new[]
  // initialised the atomics.
  for (size_t i = 0; i <= upper_bounds_->size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double v) {
  // First bound >= v; NaN compares false everywhere and lands in +Inf.
  size_t i = upper_bounds_->size();
  if (!std::isnan(v)) {
    // lower_bound makes each bound inclusive, so with bounds {1, 2, 5} the value 2 goes to slot 1
    // and the value 7 to slot 3, the overflow slot.
    i = static_cast<size_t>(std::lower_bound(upper_bounds_->begin(), upper_bounds_->end(), v) - upper_bounds_->begin());
  }
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  // The sum is updated separately from the count, so a concurrent reader may briefly see them out
  // of step.
  sum_.fetch_add(v, std::memory_order_relaxed);
}

std::vector<uint64_t> Histogram::CumulativeCounts() const {
  // Running prefix sum: per-slot counts {1, 0, 2, 1} become {1, 1, 3, 4}, and the last element is
  // the total.
  std::vector<uint64_t> out(upper_bounds_->size() + 1);
  uint64_t total = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    out[i] = total;
  }
  return out;
}

// Builds the whole cumulative vector only to read its final entry, the total count.
uint64_t Histogram::Count() const { return CumulativeCounts().back(); }

// ---- Vectors ----------------------------------------------------------------

namespace detail {

VecBase::VecBase(std::string name, std::string help, MetricType type, std::vector<std::string> label_names)
    : name_(std::move(name)), help_(std::move(help)), type_(type), label_names_(std::move(label_names)) {}

std::string VecBase::Key(std::span<const std::string_view> values) {
  // Length-prefixed so that no choice of values can collide.
  size_t total = 0;
  for (std::string_view v : values) total += sizeof(uint32_t) + v.size();
  std::string key;
  key.reserve(total);
  for (std::string_view v : values) {
    // Each value gets a 4-byte native-order length before its bytes, so {"a", "bc"} and {"ab",
    // "c"} give different keys; the key never leaves this process.
    auto size = static_cast<uint32_t>(v.size());
    key.append(reinterpret_cast<const char*>(&size), sizeof size);
    key += v;
  }
  return key;
}

void* VecBase::Find(std::span<const std::string_view> values) const {
  // Unlike FindOrCreate, a wrong number of values here gives nullptr instead of aborting.
  if (values.size() != label_names_.size()) return nullptr;
  std::string key = Key(values);
  std::shared_lock lock(mu_);
  auto it = children_.find(key);
  return it == children_.end() ? nullptr : it->second.child.get();
}

void* VecBase::FindOrCreate(std::span<const std::string_view> values) {
  if (values.size() != label_names_.size()) {
    Die(fmt::format("{}: {} label values given for {} label names", name_, values.size(), label_names_.size()));
  }
  std::string key = Key(values);
  {
    // Fast path: a shared lock is enough when the child already exists, so concurrent With() calls
    // on existing children do not serialise.
    std::shared_lock lock(mu_);
    auto it = children_.find(key);
    if (it != children_.end()) return it->second.child.get();
  }
  // Another thread may insert the same key between releasing the shared lock and taking this one;
  // try_emplace then reports inserted == false and the existing child is returned.
  std::unique_lock lock(mu_);
  auto [it, inserted] = children_.try_emplace(std::move(key));
  if (inserted) {
    it->second.values.assign(values.begin(), values.end());
    // The child is a separate heap object held by shared_ptr, so its address stays fixed even when
    // the map rehashes, and references from With() remain valid.
    it->second.child = NewChild();
  }
  return it->second.child.get();
}

MetricFamily VecBase::Collect() const {
  MetricFamily family{.name = name_, .help = help_, .type = type_};
  // The shared lock covers only the map; the children go on updating atomically while they are
  // read, and the samples come out in hash order until Gather sorts them.
  std::shared_lock lock(mu_);
  family.samples.reserve(children_.size());
  for (const auto& [key, entry] : children_) {
    Sample& s = family.samples.emplace_back();
    s.labels.reserve(label_names_.size());
    for (size_t i = 0; i < label_names_.size(); ++i) {
      // entry.values was stored in label-name order when the child was created, so index i pairs
      // with label_names_[i].
      s.labels.push_back({label_names_[i], entry.values[i]});
    }
    Fill(entry.child.get(), s);
  }
  return family;
}

// The views point into the caller's strings, so they are only valid while those strings live;
// With() uses them at once.
std::vector<std::string_view> Views(std::span<const std::string> values) { return {values.begin(), values.end()}; }

}  // namespace detail

void CounterVec::Fill(const void* child, Sample& out) const {
  out.value = static_cast<const metrics::Counter*>(child)->Value();
}

void GaugeVec::Fill(const void* child, Sample& out) const {
  out.value = static_cast<const metrics::Gauge*>(child)->Value();
}

// Every child shares the vector's own upper_bounds_, so the vector must outlive its children,
// which it owns.
std::shared_ptr<void> HistogramVec::NewChild() const { return std::make_shared<metrics::Histogram>(&upper_bounds_); }

void HistogramVec::Fill(const void* child, Sample& out) const {
  const auto* h = static_cast<const metrics::Histogram*>(child);
  out.sum = h->Sum();
  std::vector<uint64_t> cumulative = h->CumulativeCounts();
  out.buckets.reserve(upper_bounds_.size());
  // Bounds {1, 2, 5} with cumulative {1, 1, 3, 4} give buckets (1,1), (2,1), (5,3) and count 4;
  // the +Inf bucket is not stored and FormatText writes it from count.
  for (size_t i = 0; i < upper_bounds_.size(); ++i) out.buckets.push_back({upper_bounds_[i], cumulative[i]});
  out.count = cumulative.back();
}

// ---- Registry ---------------------------------------------------------------

bool ValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // Digits may appear anywhere except first, and ':' is allowed in metric names but not in label
    // names; "a:b_1" passes, "9x" fails.
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool ValidLabelName(std::string_view name) {
  // "__" starts the names Prometheus reserves for itself.
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

namespace {

Error CheckLabelNames(std::string_view metric, MetricType type, const std::vector<std::string>& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (!ValidLabelName(names[i])) return Errorf("metrics: {}: invalid label name {:?}", metric, names[i]);
    // FormatText adds its own le label to every bucket line, so a user label with that name would
    // clash with it.
    if (type == MetricType::kHistogram && names[i] == "le") {
      return Errorf("metrics: {}: \"le\" is not allowed as a label name of a histogram", metric);
    }
    // Checks each name against all earlier ones; quadratic, but label lists are short.
    for (size_t j = 0; j < i; ++j) {
      if (names[i] == names[j]) return Errorf("metrics: {}: duplicate label name {:?}", metric, names[i]);
    }
  }
  return {};
}

Result<std::vector<double>> NormalizeBuckets(std::string_view metric, std::vector<double> buckets) {
  // Empty bounds mean the defaults; a copy of them is returned.
  if (buckets.empty()) return DefaultBuckets();
  // FormatText always writes the +Inf bucket itself, so a trailing +Inf is removed: {1, 5, +Inf}
  // becomes {1, 5}.
  if (std::isinf(buckets.back()) && buckets.back() > 0) buckets.pop_back();
  for (size_t i = 0; i < buckets.size(); ++i) {
    // The strict comparison also rejects equal neighbours such as {1, 1}; NaN is rejected
    // explicitly because it would make every comparison false.
    if (std::isnan(buckets[i]) || (i > 0 && !(buckets[i - 1] < buckets[i]))) {
      return Failf("metrics: {}: histogram buckets must be in strictly increasing order", metric);
    }
  }
  return buckets;
}

}  // namespace

Result<detail::VecBase*> Registry::Register(const Opts& opts, MetricType type, std::vector<std::string> label_names,
                                            const std::vector<double>* buckets) {
  std::string name = FullName(opts);
  // Validation happens before taking mu_, so malformed requests never contend for the lock.
  if (!ValidMetricName(name)) return Failf("metrics: invalid metric name {:?}", name);
  VBQ_RETURN_IF_ERROR(CheckLabelNames(name, type, label_names));

  std::lock_guard lock(mu_);
  if (auto it = vecs_.find(name); it != vecs_.end()) {
    detail::VecBase* old = it->second.get();
    // Re-registration succeeds only when kind, help and label names (in order) all match; then the
    // existing vector is shared.
    bool same = old->type() == type && old->help() == opts.help && old->label_names() == label_names;
    if (same && type == MetricType::kHistogram) {
      // buckets is non-null here because only RegisterHistogram passes the histogram kind, and it
      // passes normalized bounds.
      same = static_cast<HistogramVec*>(old)->upper_bounds() == *buckets;
    }
    if (!same) {
      return Failf("metrics: {} is already registered as a {} with other help, label names or buckets", name,
                   TypeName(old->type()));
    }
    return old;
  }
  std::unique_ptr<detail::VecBase> vec;
  switch (type) {
    case MetricType::kCounter:
      vec = std::make_unique<CounterVec>(name, opts.help, std::move(label_names));
      break;
    case MetricType::kGauge:
      vec = std::make_unique<GaugeVec>(name, opts.help, std::move(label_names));
      break;
    case MetricType::kHistogram:
      vec = std::make_unique<HistogramVec>(name, opts.help, std::move(label_names), *buckets);
      break;
    case MetricType::kUntyped:
      // Untyped families can only be appended by collectors at gather time, never registered.
      return Failf("metrics: {}: untyped metrics can only come from collectors", name);
  }
  detail::VecBase* raw = vec.get();
  vecs_.emplace(std::move(name), std::move(vec));
  return raw;
}

Result<CounterVec*> Registry::RegisterCounter(const Opts& opts, std::vector<std::string> label_names) {
  // Recorded before label_names is moved into Register.
  bool plain = label_names.empty();
  VBQ_ASSIGN_OR_RETURN(auto r, Register(opts, MetricType::kCounter, std::move(label_names), nullptr));
  auto* vec = static_cast<CounterVec*>(r);
  if (plain) vec->With({});  // a plain metric is exposed from the start
  return vec;
}

Result<GaugeVec*> Registry::RegisterGauge(const Opts& opts, std::vector<std::string> label_names) {
  bool plain = label_names.empty();
  VBQ_ASSIGN_OR_RETURN(auto r, Register(opts, MetricType::kGauge, std::move(label_names), nullptr));
  auto* vec = static_cast<GaugeVec*>(r);
  if (plain) vec->With({});
  return vec;
}

Result<HistogramVec*> Registry::RegisterHistogram(const Opts& opts, std::vector<std::string> label_names,
                                                  std::vector<double> buckets) {
  // Normalising first means a second registration with {1, 5, +Inf} compares equal to an existing
  // {1, 5}.
  VBQ_ASSIGN_OR_RETURN(auto normalized, NormalizeBuckets(FullName(opts), std::move(buckets)));
  bool plain = label_names.empty();
  VBQ_ASSIGN_OR_RETURN(auto r, Register(opts, MetricType::kHistogram, std::move(label_names), &normalized));
  auto* vec = static_cast<HistogramVec*>(r);
  if (plain) vec->With({});
  return vec;
}

CounterVec& Registry::Counter(const Opts& opts, std::vector<std::string> label_names) {
  auto r = RegisterCounter(opts, std::move(label_names));
  // Aborts with the message of the Error returned by registration; the shortcut never returns a
  // failure.
  if (!r) Die(r.error().message());
  return **r;
}

GaugeVec& Registry::Gauge(const Opts& opts, std::vector<std::string> label_names) {
  auto r = RegisterGauge(opts, std::move(label_names));
  if (!r) Die(r.error().message());
  return **r;
}

HistogramVec& Registry::Histogram(const Opts& opts, std::vector<std::string> label_names, std::vector<double> buckets) {
  auto r = RegisterHistogram(opts, std::move(label_names), std::move(buckets));
  if (!r) Die(r.error().message());
  return **r;
}

uint64_t Registry::RegisterCollector(Collector collector) {
  std::lock_guard lock(mu_);
  // Ids start at 1 and only increase, so an unregistered id is never handed out again.
  uint64_t id = next_collector_id_++;
  collectors_.emplace(id, std::move(collector));
  return id;
}

void Registry::UnregisterCollector(uint64_t id) {
  std::lock_guard lock(mu_);
  collectors_.erase(id);
}

namespace {

// Assumes each sample's labels are already sorted by name; values are compared position by
// position first, then label count, then names, so {a="1"} sorts before {a="2"}.
bool LabelValuesLess(const Sample& a, const Sample& b) {
  size_t n = std::min(a.labels.size(), b.labels.size());
  for (size_t i = 0; i < n; ++i) {
    if (a.labels[i].value != b.labels[i].value) return a.labels[i].value < b.labels[i].value;
  }
  if (a.labels.size() != b.labels.size()) return a.labels.size() < b.labels.size();
  for (size_t i = 0; i < n; ++i) {
    if (a.labels[i].name != b.labels[i].name) return a.labels[i].name < b.labels[i].name;
  }
  return false;
}

// Renders a label set for error messages, e.g. {a="x",b="y"}.
std::string LabelText(const std::vector<LabelPair>& labels) {
  std::string out = "{";
  for (const LabelPair& l : labels) {
    if (out.size() > 1) out += ',';
    out += fmt::format("{}=\"{}\"", l.name, EscapeLabelValue(l.value));
  }
  return out + "}";
}

// Sorts a family's labels and samples and checks what the text format needs.
Error Normalize(MetricFamily& f) {
  for (Sample& s : f.samples) {
    // Sorting by name puts duplicate names next to each other for the check below, and makes
    // LabelValuesLess compare like with like.
    std::sort(s.labels.begin(), s.labels.end(), [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
    for (size_t i = 0; i < s.labels.size(); ++i) {
      const std::string& n = s.labels[i].name;
      if (!ValidLabelName(n)) return Errorf("metrics: {}: invalid label name {:?}", f.name, n);
      if (i > 0 && n == s.labels[i - 1].name) return Errorf("metrics: {}: duplicate label name {:?}", f.name, n);
      if (f.type == MetricType::kHistogram && n == "le") {
        return Errorf("metrics: {}: \"le\" is not allowed as a label name of a histogram", f.name);
      }
    }
    // Collector-provided buckets get the same strict ordering check that registration applies to
    // bounds.
    for (size_t i = 1; i < s.buckets.size(); ++i) {
      if (!(s.buckets[i - 1].upper_bound < s.buckets[i].upper_bound)) {
        return Errorf("metrics: {}: histogram buckets must be in strictly increasing order", f.name);
      }
    }
  }
  // After a stable sort, equal label sets sit next to each other, so a single pass finds any
  // duplicate; equal samples keep their collection order.
  std::stable_sort(f.samples.begin(), f.samples.end(), LabelValuesLess);
  for (size_t i = 1; i < f.samples.size(); ++i) {
    if (f.samples[i - 1].labels == f.samples[i].labels) {
      return Errorf("metrics: {}{} was collected more than once", f.name, LabelText(f.samples[i].labels));
    }
  }
  return {};
}

}  // namespace

Result<std::vector<MetricFamily>> Registry::Gather() const {
  std::vector<const detail::VecBase*> vecs;
  std::vector<Collector> collectors;
  {
    // Only pointers and collector copies are taken under mu_; collection runs after it is
    // released, so collectors never run with the registry lock held.
    std::lock_guard lock(mu_);
    // The raw pointers stay valid after unlocking because registered vectors are never removed.
    for (const auto& [name, vec] : vecs_) vecs.push_back(vec.get());
    // Collectors are copied, so one removed by UnregisterCollector during this gather still runs
    // this time.
    for (const auto& [id, c] : collectors_) collectors.push_back(c);
  }
  std::vector<MetricFamily> raw;
  raw.reserve(vecs.size());
  for (const detail::VecBase* v : vecs) raw.push_back(v->Collect());
  for (const Collector& c : collectors) c(raw);

  // std::map keeps the families in name order, which is the order of the output.
  std::map<std::string, MetricFamily> by_name;
  for (MetricFamily& f : raw) {
    if (!ValidMetricName(f.name)) return Failf("metrics: invalid metric name {:?}", f.name);
    auto [it, inserted] = by_name.try_emplace(f.name);
    if (inserted) {
      it->second = std::move(f);
      continue;
    }
    MetricFamily& into = it->second;
    // Families with the same name from different sources merge only when kind and help agree;
    // their samples are concatenated.
    if (into.type != f.type || into.help != f.help) {
      return Failf("metrics: {} was collected as a {} and as a {}, or with different help", f.name, TypeName(into.type),
                   TypeName(f.type));
    }
    std::move(f.samples.begin(), f.samples.end(), std::back_inserter(into.samples));
  }

  std::vector<MetricFamily> out;
  out.reserve(by_name.size());
  for (auto& [name, f] : by_name) {
    // A labelled vector whose With() was never called has no samples and is left out.
    if (f.samples.empty()) continue;
    VBQ_RETURN_IF_ERROR(Normalize(f));
    out.push_back(std::move(f));
  }
  return out;
}

Result<std::string> Registry::WriteText() const {
  VBQ_ASSIGN_OR_RETURN(auto families, Gather());
  return FormatText(families);
}

// ---- Text exposition ---------------------------------------------------------

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Covers -0.0 as well, which prints as "0".
  if (v == 0) return "0";
  // Shortest round-trip digits; the exponent form is kept outside
  // [1e-4, 1e6), as the reference Prometheus client writes its values.
  char buf[64];
  // Scientific form with no precision gives the shortest digits that round-trip, e.g. 1234.5 gives
  // "1.2345e+03".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e_pos = sci.find('e');
  int exp = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars does not accept a leading '+', so it is stripped from the exponent.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(sci);

  std::string_view mantissa = sci.substr(0, e_pos);
  bool negative = mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  std::string out = negative ? "-" : "";
  // Example: 0.00012 gives "1.2e-04", exponent -4, digits "12", so "0." plus three zeros plus "12"
  // makes "0.00012".
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else {
    // Example: 100 gives "1e+02" with digits "1" and int_len 3, padded to "100"; 1234.5 gives
    // digits "12345" and is split after four of them into "1234.5".
    size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  }
  return out;
}

// The help text escapes only backslash and newline; label values below also escape double quotes.
std::string EscapeHelp(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

void WriteSample(std::string& out, std::string_view name, std::string_view suffix, const std::vector<LabelPair>& labels,
                 std::string_view le, double value) {
  out += name;
  out += suffix;
  if (!labels.empty() || !le.empty()) {
    out += '{';
    bool first = true;
    for (const LabelPair& l : labels) {
      if (!first) out += ',';
      first = false;
      out += l.name;
      out += "=\"";
      out += EscapeLabelValue(l.value);
      out += '"';
    }
    // le is written after the sorted user labels, matching the reserved-name check done at
    // registration.
    if (!le.empty()) {
      if (!first) out += ',';
      out += "le=\"";
      out += le;
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += FormatValue(value);
  out += '\n';
}

}  // namespace

std::string FormatText(std::span<const MetricFamily> families) {
  std::string out;
  for (const MetricFamily& f : families) {
    // The HELP line is omitted for empty help, while TYPE is always written.
    if (!f.help.empty()) {
      out += "# HELP ";
      out += f.name;
      out += ' ';
      out += EscapeHelp(f.help);
      out += '\n';
    }
    out += "# TYPE ";
    out += f.name;
    out += ' ';
    out += TypeName(f.type);
    out += '\n';
    for (const Sample& s : f.samples) {
      if (f.type != MetricType::kHistogram) {
        WriteSample(out, f.name, "", s.labels, "", s.value);
        continue;
      }
      for (const Bucket& b : s.buckets) {
        // Bucket bounds use the same formatting as values, so 0.005 appears as le="0.005".
        WriteSample(out, f.name, "_bucket", s.labels, FormatValue(b.upper_bound),
                    static_cast<double>(b.cumulative_count));
      }
      // The +Inf bucket always equals the sample's total count.
      WriteSample(out, f.name, "_bucket", s.labels, "+Inf", static_cast<double>(s.count));
      WriteSample(out, f.name, "_sum", s.labels, "", s.sum);
      WriteSample(out, f.name, "_count", s.labels, "", static_cast<double>(s.count));
    }
  }
  return out;
}

// ---- Process collector ---------------------------------------------------------

namespace {

std::optional<std::string> ReadFile(const char* path) {
  std::ifstream in(path);
  // A file that cannot be opened gives nullopt, and the caller then skips the metrics derived from
  // it.
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Seconds since the epoch at which the machine booted ("btime" of /proc/stat).
std::optional<double> BootTime() {
  auto text = ReadFile("/proc/stat");
  if (!text) return std::nullopt;
  // The leading newline anchors the match to the start of a line; the offset 7 skips the seven
  // characters of "\nbtime ".
  size_t pos = text->find("\nbtime ");
  if (pos == std::string::npos) return std::nullopt;
  return std::strtod(text->c_str() + pos + 7, nullptr);
}

MetricFamily Single(std::string name, std::string help, MetricType type, double value) {
  return MetricFamily{
      .name = std::move(name), .help = std::move(help), .type = type, .samples = {Sample{.value = value}}};
}

void CollectProcess(std::vector<MetricFamily>& out) {
  // The stat times below are in clock ticks; dividing by ticks per second converts them to
  // seconds.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  if (auto stat = ReadFile("/proc/self/stat")) {
    // The command name may hold spaces and parentheses: fields start after the last ')'.
    size_t close = stat->rfind(')');
    if (close != std::string::npos) {
      std::istringstream fields(stat->substr(close + 1));
      std::vector<std::string> f;
      for (std::string w; fields >> w;) f.push_back(std::move(w));
      // f[0] is field 3 (state) of proc(5).
      if (f.size() > 21) {
        // f[i] is proc(5) field i+3: utime 14, stime 15, starttime 22, vsize 23, rss 24 (in
        // pages); f.size() > 21 guarantees f[21] exists.
        double utime = std::strtod(f[11].c_str(), nullptr);
        double stime = std::strtod(f[12].c_str(), nullptr);
        double start = std::strtod(f[19].c_str(), nullptr);
        double vsize = std::strtod(f[20].c_str(), nullptr);
        double rss = std::strtod(f[21].c_str(), nullptr);
        out.push_back(Single("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                             MetricType::kCounter, (utime + stime) / ticks));
        out.push_back(
            Single("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::kGauge, vsize));
        out.push_back(Single("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::kGauge,
                             rss * static_cast<double>(sysconf(_SC_PAGESIZE))));
        // Boot time is read once on the first gather and cached, including a failed read.
        static const std::optional<double> boot = BootTime();
        if (boot) {
          out.push_back(Single("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                               MetricType::kGauge, *boot + start / ticks));
        }
      }
    }
  }
  if (DIR* dir = opendir("/proc/self/fd")) {
    double open = 0;
    while (const dirent* e = readdir(dir)) {
      // Skips "." and "..", counting one entry per descriptor link.
      if (e->d_name[0] != '.') ++open;
    }
    closedir(dir);
    out.push_back(Single("process_open_fds", "Number of open file descriptors.", MetricType::kGauge, open));
  }
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    out.push_back(Single("process_max_fds", "Maximum number of open file descriptors.", MetricType::kGauge,
                         static_cast<double>(lim.rlim_cur)));
  }
  if (getrlimit(RLIMIT_AS, &lim) == 0) {
    out.push_back(Single("process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.",
                         MetricType::kGauge, static_cast<double>(lim.rlim_cur)));
  }
}

}  // namespace

// The plain function is stored as a Collector; the returned id is not kept, so this collector
// stays registered.
void RegisterProcessCollector(Registry& registry) { registry.RegisterCollector(CollectProcess); }

Registry& DefaultRegistry() {
  // Never destroyed: metrics may be updated by threads still running at exit.
  static Registry* registry = [] {
    // The process collector is registered before the registry is published, so every gather of the
    // default registry includes it.
    auto* r = new Registry();
    RegisterProcessCollector(*r);
    return r;
  }();
  return *registry;
}

Result<std::string> SanitizeLabelName(std::string_view name) {
  if (name.empty()) return Failf("label name cannot be empty");
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      out.push_back(c);
    } else if (c >= '0' && c <= '9') {
      // The position test uses the input index: "9 lives!" drops the leading 9, turns the space
      // into '_' and drops '!', giving "_lives".
      if (i != 0) out.push_back(c);
    } else if (c == ' ') {
      out.push_back('_');
    }
  }
  // Reached when every character was dropped, e.g. "!!" or "7".
  if (out.empty()) return Failf("label name only contains invalid chars: {}", Quote(name));
  return out;
}

}  // namespace vbq::metrics
