// Spans of the request path. Until a tracer is installed every span is a
// no-op that costs neither allocation nor locking; a real tracer (and its
// exporter) plugs in through SetTracer without changing callers. Deferred:
// no tracer is installed yet (no exporter, propagation or sampling).
//
//   auto [span_ctx, span] = trace::StartSpan(ctx, "sdk.queryData", {{"plugin_id", id}});
//   ... run with span_ctx ...
//   span->SetAttribute("request_status", "ok");
//   span->End();
#pragma once

#include <cstdint>
#include <memory>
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

// Starts a span with the process-wide tracer.
std::pair<Context, std::shared_ptr<Span>> StartSpan(const Context& ctx, std::string_view name,
                                                    std::vector<Attribute> attributes = {});

// ctx carrying span as its current span (for tracers).
Context ContextWithSpan(const Context& ctx, std::shared_ptr<Span> span);
// The current span of ctx, or nullptr.
const Span* SpanFromContext(const Context& ctx);

// The trace id of ctx's span; empty when there is none or it is all zeros.
std::string TraceIDFromContext(const Context& ctx);

}  // namespace vbq::trace
