/*
 * Reads and writes the trace context in text headers, in three wire formats: W3C
 * traceparent/tracestate, W3C baggage, and the Jaeger uber-trace-id header. Each Extract validates
 * the whole header and returns ctx unchanged on any mismatch. A valid trace header becomes a
 * NonRecordingSpan marked remote, and that span becomes ctx's current span. Inject reads the
 * current span or baggage back out of ctx. Composite chains members in order. A mutex-guarded
 * global holds the process-wide propagator.
 */
#include "base/trace_propagation.h"

#include <charconv>
#include <mutex>

namespace vbq::trace {

namespace {

constexpr std::string_view kTraceParent = "traceparent";
constexpr std::string_view kTraceState = "tracestate";
constexpr std::string_view kBaggage = "baggage";
constexpr std::string_view kUberTraceID = "uber-trace-id";

// Limits of the W3C baggage header.
constexpr size_t kMaxBaggageMembers = 180;
constexpr size_t kMaxBaggageBytes = 8192;

// Always returns at least one piece and keeps empty pieces: "a,,b" gives "a", "", "b", and ""
// gives one empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Only spaces and tabs are trimmed, not other whitespace.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Upper-case digits fail here, and so does an empty string passed through the loop, which returns
// true.
bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

class TraceContextPropagator final : public Propagator {
 public:
  Context Extract(const Context& ctx, const TextMapGetter& get) const override {
    std::string header = get(kTraceParent);
    // For "00-" + 32 digits + "-" + 16 digits + "-01", the length is 2+1+32+1+16+1+2 = 55, with
    // dashes at 2, 35 and 52 and the flags at 53..54.
    std::string_view h = TrimSpace(header);
    // version "-" trace-id "-" parent-id "-" flags; later versions may
    // append fields after another "-".
    if (h.size() < 55 || h[2] != '-' || h[35] != '-' || h[52] != '-') return ctx;
    std::string_view version = h.substr(0, 2);
    // Version "ff" is rejected outright, even when the rest of the header is well formed.
    if (!IsLowerHex(version) || version == "ff") return ctx;
    // Version 00 allows no trailing fields; a later version may be longer, but only if a '-'
    // follows the flags.
    if (version == "00" && h.size() != 55) return ctx;
    if (h.size() > 55 && h[55] != '-') return ctx;
    SpanContext sc;
    std::string_view flags = h.substr(53, 2);
    // ParseHex also accepts upper case, so this check is what rejects upper-case digits in
    // traceparent.
    if (!IsLowerHex(h.substr(3, 32)) || !IsLowerHex(h.substr(36, 16)) || !IsLowerHex(flags)) return ctx;
    uint8_t f = 0;
    if (!ParseHex(h.substr(3, 32), sc.trace_id.data(), sc.trace_id.size()) ||
        !ParseHex(h.substr(36, 16), sc.span_id.data(), sc.span_id.size()) || !ParseHex(flags, &f, 1)) {
      return ctx;
    }
    // All-zero trace or span ids make the header invalid even though they parse.
    if (!sc.IsValid()) return ctx;
    // Only the sampled bit is kept; other flag bits are dropped.
    sc.flags = f & kFlagSampled;
    sc.remote = true;
    // tracestate is copied as raw text, and only when traceparent is valid.
    sc.trace_state = std::string(TrimSpace(get(kTraceState)));
    return ContextWithSpan(ctx, NonRecordingSpan(std::move(sc)));
  }

  void Inject(const Context& ctx, const TextMapSetter& set) const override {
    SpanContext sc = SpanContextFromContext(ctx);
    // Without a valid current span nothing is written, not even tracestate.
    if (!sc.IsValid()) return;
    set(kTraceParent, "00-" + sc.TraceIDHex() + "-" + sc.SpanIDHex() + (sc.IsSampled() ? "-01" : "-00"));
    if (!sc.trace_state.empty()) set(kTraceState, sc.trace_state);
  }

  std::vector<std::string> Fields() const override { return {std::string(kTraceParent), std::string(kTraceState)}; }
};

class BaggagePropagator final : public Propagator {
 public:
  Context Extract(const Context& ctx, const TextMapGetter& get) const override {
    std::string header = get(kBaggage);
    // An empty or oversized header leaves ctx as it was.
    if (header.empty() || header.size() > kMaxBaggageBytes) return ctx;
    Baggage members;
    // Empty entries, as in "a=1,,b=2", are skipped rather than treated as malformed.
    for (std::string_view entry : Split(header, ',')) {
      entry = TrimSpace(entry);
      if (entry.empty()) continue;
      size_t eq = entry.find('=');
      // One malformed member invalidates the whole header.
      if (eq == std::string_view::npos) return ctx;
      std::string_view key = TrimSpace(entry.substr(0, eq));
      std::string_view value = TrimSpace(entry.substr(eq + 1));
      // The value is not checked, so "k=" yields an empty value.
      if (key.empty() || key.find_first_of(" \t\";\\") != std::string_view::npos) return ctx;
      // At 180 members already kept, a 181st rejects the whole header rather than truncating it.
      if (members.size() == kMaxBaggageMembers) return ctx;
      members.push_back({std::string(key), std::string(value)});
    }
    if (members.empty()) return ctx;
    return ContextWithBaggage(ctx, std::move(members));
  }

  void Inject(const Context& ctx, const TextMapSetter& set) const override {
    const Baggage* b = BaggageFromContext(ctx);
    // Members are joined with ',' in stored order. Values go out exactly as extracted, still
    // percent-encoded with any properties.
    if (b == nullptr || b->empty()) return;
    std::string out;
    for (const BaggageMember& m : *b) {
      if (!out.empty()) out += ',';
      out += m.key + "=" + m.value;
    }
    set(kBaggage, std::move(out));
  }

  std::vector<std::string> Fields() const override { return {std::string(kBaggage)}; }
};

// "{trace-id}:{span-id}:{parent-span-id}:{flags}", ids in hexadecimal of
// up to 32 and 16 digits (shorter ones are left-padded), flags a number
// whose lowest bit is "sampled"; ':' may arrive percent-encoded.
class UberPropagator final : public Propagator {
 public:
  Context Extract(const Context& ctx, const TextMapGetter& get) const override {
    // Each pass replaces one encoded colon, so "a%3Ab%3ac" becomes "a:b:c" after two passes.
    std::string header = get(kUberTraceID);
    for (size_t pos;
         (pos = header.find("%3A")) != std::string::npos || (pos = header.find("%3a")) != std::string::npos;)
      header.replace(pos, 3, ":");
    std::vector<std::string_view> parts = Split(TrimSpace(header), ':');
    // The parent-span-id (parts[2]) is required but never read.
    if (parts.size() != 4) return ctx;
    SpanContext sc;
    if (!PaddedHex(parts[0], sc.trace_id.data(), sc.trace_id.size()) ||
        !PaddedHex(parts[1], sc.span_id.data(), sc.span_id.size())) {
      return ctx;
    }
    unsigned flags = 0;
    std::string_view f = parts[3];
    // Flags are parsed as hexadecimal: "1" and "3" are sampled, "2" is not.
    auto [ptr, ec] = std::from_chars(f.data(), f.data() + f.size(), flags, 16);
    // An empty field, or trailing characters as in "1x", rejects the header.
    if (f.empty() || ec != std::errc() || ptr != f.data() + f.size()) return ctx;
    if (!sc.IsValid()) return ctx;
    sc.flags = (flags & 1U) != 0 ? kFlagSampled : 0;
    sc.remote = true;
    return ContextWithSpan(ctx, NonRecordingSpan(std::move(sc)));
  }

  void Inject(const Context& ctx, const TextMapSetter& set) const override {
    SpanContext sc = SpanContextFromContext(ctx);
    // The parent field is always written as 0, and the flags as 1 or 0.
    if (!sc.IsValid()) return;
    set(kUberTraceID, sc.TraceIDHex() + ":" + sc.SpanIDHex() + ":0:" + (sc.IsSampled() ? "1" : "0"));
  }

  std::vector<std::string> Fields() const override { return {std::string(kUberTraceID)}; }

 private:
  static bool PaddedHex(std::string_view s, uint8_t* out, size_t n) {
    if (s.empty() || s.size() > 2 * n) return false;
    // Short ids are left-padded to full width: trace id "abc" becomes 29 zeros then "abc" before
    // parsing.
    std::string padded(2 * n - s.size(), '0');
    padded += s;
    return ParseHex(padded, out, n);
  }
};

class Composite final : public Propagator {
 public:
  explicit Composite(std::vector<std::shared_ptr<const Propagator>> members) : members_(std::move(members)) {}
  Context Extract(const Context& ctx, const TextMapGetter& get) const override {
    Context out = ctx;
    // Each member receives the context returned by the previous one. When two members each install
    // a span, the later member's span is the current one afterwards.
    for (const auto& m : members_) out = m->Extract(out, get);
    return out;
  }
  void Inject(const Context& ctx, const TextMapSetter& set) const override {
    for (const auto& m : members_) m->Inject(ctx, set);
  }
  // Names are concatenated in member order; duplicates across members are kept.
  std::vector<std::string> Fields() const override {
    std::vector<std::string> out;
    for (const auto& m : members_) {
      for (auto& f : m->Fields()) out.push_back(std::move(f));
    }
    return out;
  }

 private:
  const std::vector<std::shared_ptr<const Propagator>> members_;
};

std::mutex g_mu;  // guards g_propagator
std::shared_ptr<const Propagator> g_propagator;

}  // namespace

std::shared_ptr<const Propagator> W3CTraceContextPropagator() {
  // The shared_ptr is heap-allocated and never destroyed. Every call therefore returns the same
  // instance, including calls made during static destruction.
  static const auto* p = new std::shared_ptr<const Propagator>(std::make_shared<TraceContextPropagator>());
  return *p;
}
std::shared_ptr<const Propagator> W3CBaggagePropagator() {
  static const auto* p = new std::shared_ptr<const Propagator>(std::make_shared<BaggagePropagator>());
  return *p;
}
std::shared_ptr<const Propagator> JaegerPropagator() {
  static const auto* p = new std::shared_ptr<const Propagator>(std::make_shared<UberPropagator>());
  return *p;
}
std::shared_ptr<const Propagator> CompositePropagator(std::vector<std::shared_ptr<const Propagator>> members) {
  return std::make_shared<Composite>(std::move(members));
}

void SetPropagator(std::shared_ptr<const Propagator> p) {
  std::lock_guard lock(g_mu);
  g_propagator = std::move(p);
}

std::shared_ptr<const Propagator> GetPropagator() {
  std::lock_guard lock(g_mu);
  // Returns a copy taken under the lock, so a concurrent SetPropagator cannot destroy the instance
  // a caller is using.
  return g_propagator ? g_propagator : W3CTraceContextPropagator();
}

}  // namespace vbq::trace
