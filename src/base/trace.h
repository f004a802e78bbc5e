// Spans of the request path. Until a tracer is installed every span is a
// no-op that costs neither allocation nor locking; a real tracer (and its
// exporter) plugs in through SetTracer without changing callers.
//
//   auto [span_ctx, span] = trace::StartSpan(ctx, "sdk.queryData", {{"plugin_id", id}});
//   ... run with span_ctx ...
//   span->SetAttribute("request_status", "ok");
//   span->End();
//
// The SDK behind SetTracer (ids, samplers, the batching processor) is in
// trace_sdk.h; propagation across processes in trace_propagation.h.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vbq::trace {

using AttributeValue = std::variant<std::string, int64_t, bool, double>;

struct Attribute {
  std::string key;
  AttributeValue value;
};

using TraceID = std::array<uint8_t, 16>;
using SpanID = std::array<uint8_t, 8>;

inline constexpr uint8_t kFlagSampled = 0x01;

// The identity of a span as it travels between processes.
struct SpanContext {
  TraceID trace_id{};
  SpanID span_id{};
  uint8_t flags = 0;
  std::string trace_state;
  // Extracted from an incoming request rather than made here.
  bool remote = false;

  // Both ids non-zero.
  bool IsValid() const;
  bool IsSampled() const { return (flags & kFlagSampled) != 0; }
  std::string TraceIDHex() const;
  std::string SpanIDHex() const;
};

// Lower-case hexadecimal text of bytes.
std::string Hex(const uint8_t* data, size_t n);
// Parses exactly 2*out.size() lower- or upper-case hexadecimal digits.
bool ParseHex(std::string_view text, uint8_t* out, size_t n);

class Span {
 public:
  virtual ~Span() = default;
  virtual void SetAttribute(std::string_view key, AttributeValue value) = 0;
  // Marks the span as failed with this description.
  virtual void SetErrorStatus(std::string_view description) = 0;
  // Adds an "exception"-style event for err.
  virtual void RecordError(const Error& err) = 0;
  virtual void End() = 0;
  // 32 lower-case hexadecimal digits; all zeros for a span that is not
  // recorded anywhere.
  virtual std::string TraceID() const = 0;
  // The identity propagated to children and to other processes; invalid
  // for spans that are not part of any trace.
  virtual SpanContext GetSpanContext() const { return {}; }
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  // A span named name, child of ctx's span, and ctx carrying it.
  virtual std::pair<Context, std::shared_ptr<Span>> Start(const Context& ctx, std::string_view name,
                                                          std::vector<Attribute> attributes) = 0;
};

// Replaces the process-wide tracer; nullptr restores the no-op one.
void SetTracer(std::shared_ptr<Tracer> tracer);
// The process-wide tracer, or nullptr.
std::shared_ptr<Tracer> GetTracer();

// Starts a span with the process-wide tracer.
std::pair<Context, std::shared_ptr<Span>> StartSpan(const Context& ctx, std::string_view name,
                                                    std::vector<Attribute> attributes = {});

// ctx carrying span as its current span (for tracers).
Context ContextWithSpan(const Context& ctx, std::shared_ptr<Span> span);
// The current span of ctx, or nullptr.
const Span* SpanFromContext(const Context& ctx);
// The span context of ctx's current span; invalid when there is none.
SpanContext SpanContextFromContext(const Context& ctx);
// A span that records nothing and only carries sc (a remote parent, or an
// unsampled span whose identity must still propagate).
std::shared_ptr<Span> NonRecordingSpan(SpanContext sc);

// The trace id of ctx's span; empty when there is none or it is all zeros.
std::string TraceIDFromContext(const Context& ctx);

// W3C baggage members ("key=value;properties" kept as key and the rest).
struct BaggageMember {
  std::string key;
  std::string value;  // still percent-encoded, with any ";properties"
};
using Baggage = std::vector<BaggageMember>;
Context ContextWithBaggage(const Context& ctx, Baggage baggage);
const Baggage* BaggageFromContext(const Context& ctx);

// The trace context of gRPC calls in flight, keyed by the server's call
// object: the server instrumentation registers the call's context (its
// server span, or the extracted remote parent) before the handler runs,
// and the handler's request context starts from it.
void RegisterCall(const void* call, Context ctx);
void UnregisterCall(const void* call);
std::optional<Context> CallTraceContext(const void* call);

}  // namespace vbq::trace
