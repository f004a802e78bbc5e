/*
 * Implements tracing on top of Context: a process-wide tracer set by SetTracer, the current span
 * and baggage stored under fixed keys, hex helpers for trace and span ids, and a registry that
 * maps call pointers to their Context. StartSpan delegates to the installed tracer and otherwise
 * returns the context unchanged with a shared no-op span. Carrier spans hold a SpanContext and
 * record nothing. The registry and the no-op span are allocated once and never freed.
 */
#include "base/trace.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace vbq::trace {

namespace {

class NoopSpan final : public Span {
 public:
  void SetAttribute(std::string_view, AttributeValue) override {}
  void SetErrorStatus(std::string_view) override {}
  void RecordError(const Error&) override {}
  void End() override {}
  // All zeros, which TraceIDFromContext treats as no trace.
  std::string TraceID() const override { return std::string(32, '0'); }
};

class CarrierSpan final : public Span {
 public:
  explicit CarrierSpan(SpanContext sc) : sc_(std::move(sc)) {}
  void SetAttribute(std::string_view, AttributeValue) override {}
  void SetErrorStatus(std::string_view) override {}
  void RecordError(const Error&) override {}
  void End() override {}
  std::string TraceID() const override { return sc_.TraceIDHex(); }
  // Reports only the ids it was built with, so SpanContextFromContext can read them from a context
  // holding this span.
  SpanContext GetSpanContext() const override { return sc_; }

 private:
  const SpanContext sc_;
};

const std::shared_ptr<Span>& Noop() {
  // Never freed, so it outlives static destruction; each no-op StartSpan hands out this one shared
  // instance.
  static const auto* span = new std::shared_ptr<Span>(std::make_shared<NoopSpan>());
  return *span;
}

const ContextKey<std::shared_ptr<Span>> kSpanKey("current span");
const ContextKey<Baggage> kBaggageKey("baggage");

std::mutex g_mu;  // guards g_tracer
std::shared_ptr<Tracer> g_tracer;
// Lets the no-op path skip the lock entirely.
std::atomic<bool> g_has_tracer{false};

struct CallRegistry {
  std::mutex mu;  // guards calls
  std::unordered_map<const void*, Context> calls;
};
CallRegistry& Calls() {
  static auto* r = new CallRegistry();
  return *r;
}

template <size_t N>
bool AllZero(const std::array<uint8_t, N>& a) {
  for (uint8_t b : a) {
    if (b != 0) return false;
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Valid only when neither id is all zero bytes.
bool SpanContext::IsValid() const { return !AllZero(trace_id) && !AllZero(span_id); }
std::string SpanContext::TraceIDHex() const { return Hex(trace_id.data(), trace_id.size()); }
std::string SpanContext::SpanIDHex() const { return Hex(span_id.data(), span_id.size()); }

std::string Hex(const uint8_t* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Two digits per byte, high nibble first: {0x0a, 0xff} gives "0aff".
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xf];
  }
  return out;
}

bool ParseHex(std::string_view text, uint8_t* out, size_t n) {
  // Exactly 2n digits are required, in upper or lower case; e.g. a 32-digit trace id fills 16
  // bytes.
  if (text.size() != 2 * n) return false;
  for (size_t i = 0; i < n; ++i) {
    int hi = HexDigit(text[2 * i]);
    int lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

void SetTracer(std::shared_ptr<Tracer> tracer) {
  std::lock_guard lock(g_mu);
  g_tracer = std::move(tracer);
  // Release pairs with the acquire in GetTracer; clearing the tracer clears the flag, so later
  // lookups skip the lock.
  g_has_tracer.store(g_tracer != nullptr, std::memory_order_release);
}

std::shared_ptr<Tracer> GetTracer() {
  // The flag only short-cuts the empty case; the pointer itself is still copied under g_mu.
  if (!g_has_tracer.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(g_mu);
  return g_tracer;
}

std::pair<Context, std::shared_ptr<Span>> StartSpan(const Context& ctx, std::string_view name,
                                                    std::vector<Attribute> attributes) {
  if (auto tracer = GetTracer()) return tracer->Start(ctx, name, std::move(attributes));
  return {ctx, Noop()};
}

Context ContextWithSpan(const Context& ctx, std::shared_ptr<Span> span) {
  return ctx.WithValue(kSpanKey, std::move(span));
}

// The Span is owned by the shared_ptr inside ctx, so the returned pointer stays valid only while
// that value is held.
const Span* SpanFromContext(const Context& ctx) {
  const auto* span = ctx.Value(kSpanKey);
  return span ? span->get() : nullptr;
}

SpanContext SpanContextFromContext(const Context& ctx) {
  const Span* span = SpanFromContext(ctx);
  return span ? span->GetSpanContext() : SpanContext{};
}

std::shared_ptr<Span> NonRecordingSpan(SpanContext sc) { return std::make_shared<CarrierSpan>(std::move(sc)); }

std::string TraceIDFromContext(const Context& ctx) {
  const Span* span = SpanFromContext(ctx);
  if (span == nullptr) return {};
  std::string id = span->TraceID();
  // A trace id made only of zeros, as the no-op span gives, counts as none and yields an empty
  // string.
  if (id.find_first_not_of('0') == std::string::npos) return {};
  return id;
}

Context ContextWithBaggage(const Context& ctx, Baggage baggage) {
  return ctx.WithValue(kBaggageKey, std::move(baggage));
}
const Baggage* BaggageFromContext(const Context& ctx) { return ctx.Value(kBaggageKey); }

void RegisterCall(const void* call, Context ctx) {
  CallRegistry& r = Calls();
  std::lock_guard lock(r.mu);
  // Registering the same call again replaces its context.
  r.calls.insert_or_assign(call, std::move(ctx));
}

void UnregisterCall(const void* call) {
  CallRegistry& r = Calls();
  Context drop;  // released outside the lock: it may hold the last span reference
  {
    std::lock_guard lock(r.mu);
    auto it = r.calls.find(call);
    if (it == r.calls.end()) return;
    drop = std::move(it->second);
    r.calls.erase(it);
  }
}

std::optional<Context> CallTraceContext(const void* call) {
  CallRegistry& r = Calls();
  std::lock_guard lock(r.mu);
  auto it = r.calls.find(call);
  if (it == r.calls.end()) return std::nullopt;
  // Returns a copy, so the caller keeps the context after UnregisterCall drops the stored one.
  return it->second;
}

}  // namespace vbq::trace
