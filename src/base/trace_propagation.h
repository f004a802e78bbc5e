// Carrying the trace context across process boundaries in text headers:
// W3C trace context ("traceparent", "tracestate"), W3C baggage ("baggage")
// and the Jaeger header ("uber-trace-id"), alone or composed.
//
//   Context ctx = trace::GetPropagator()->Extract(base, getter);   // incoming
//   trace::GetPropagator()->Inject(ctx, setter);                   // outgoing
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/trace.h"

namespace vbq::trace {

// Reads a header by lower-case name ("" when absent).
using TextMapGetter = std::function<std::string(std::string_view key)>;
// Sets a header, replacing any earlier value.
using TextMapSetter = std::function<void(std::string_view key, std::string value)>;

class Propagator {
 public:
  virtual ~Propagator() = default;
  // ctx with what the carrier holds; ctx unchanged when it holds nothing
  // valid.
  virtual Context Extract(const Context& ctx, const TextMapGetter& get) const = 0;
  virtual void Inject(const Context& ctx, const TextMapSetter& set) const = 0;
  // The header names this propagator reads and writes.
  virtual std::vector<std::string> Fields() const = 0;
};

std::shared_ptr<const Propagator> W3CTraceContextPropagator();
std::shared_ptr<const Propagator> W3CBaggagePropagator();
std::shared_ptr<const Propagator> JaegerPropagator();
// Extracts with every member in order (later ones see the earlier result)
// and injects with every member.
std::shared_ptr<const Propagator> CompositePropagator(std::vector<std::shared_ptr<const Propagator>> members);

// The process-wide propagator (W3C trace context until replaced).
void SetPropagator(std::shared_ptr<const Propagator> p);
std::shared_ptr<const Propagator> GetPropagator();

}  // namespace vbq::trace
