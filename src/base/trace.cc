#include "base/trace.h"

#include <atomic>
#include <mutex>

namespace vbq::trace {

namespace {

class NoopSpan final : public Span {
 public:
  void SetAttribute(std::string_view, AttributeValue) override {}
  void SetErrorStatus(std::string_view) override {}
  void RecordError(const Error&) override {}
  void End() override {}
  std::string TraceID() const override { return std::string(32, '0'); }
};

const std::shared_ptr<Span>& Noop() {
  static const auto* span = new std::shared_ptr<Span>(std::make_shared<NoopSpan>());
  return *span;
}

const ContextKey<std::shared_ptr<Span>> kSpanKey("current span");

std::mutex g_mu;  // guards g_tracer
std::shared_ptr<Tracer> g_tracer;
// Lets the no-op path skip the lock entirely.
std::atomic<bool> g_has_tracer{false};

}  // namespace

void SetTracer(std::shared_ptr<Tracer> tracer) {
  std::lock_guard lock(g_mu);
  g_tracer = std::move(tracer);
  g_has_tracer.store(g_tracer != nullptr, std::memory_order_release);
}

std::pair<Context, std::shared_ptr<Span>> StartSpan(const Context& ctx, std::string_view name,
                                                    std::vector<Attribute> attributes) {
  if (g_has_tracer.load(std::memory_order_acquire)) {
    std::shared_ptr<Tracer> tracer;
    {
      std::lock_guard lock(g_mu);
      tracer = g_tracer;
    }
    if (tracer) return tracer->Start(ctx, name, std::move(attributes));
  }
  return {ctx, Noop()};
}

Context ContextWithSpan(const Context& ctx, std::shared_ptr<Span> span) {
  return ctx.WithValue(kSpanKey, std::move(span));
}

const Span* SpanFromContext(const Context& ctx) {
  const auto* span = ctx.Value(kSpanKey);
  return span ? span->get() : nullptr;
}

std::string TraceIDFromContext(const Context& ctx) {
  const Span* span = SpanFromContext(ctx);
  if (span == nullptr) return {};
  std::string id = span->TraceID();
  if (id.find_first_not_of('0') == std::string::npos) return {};
  return id;
}

}  // namespace vbq::trace
