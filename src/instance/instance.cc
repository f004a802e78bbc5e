/*
 * Implements InstanceManager::Do on top of the virtual Get, and the process-wide instance metrics.
 * Each metric is fetched from the registry once, into a function-local static. The first call
 * creates it, with thread-safe initialisation, and later calls return the same object.
 */
#include "instance/instance.h"

#include "base/result.h"

namespace vbq::instance {

Error InstanceManager::Do(const Context& ctx, const model::PluginContext& pc, const InstanceCallbackFunc& fn) {
  if (!fn) return Error::New("fn cannot be nil");
  // When Get fails, its error is returned and fn never runs.
  VBQ_ASSIGN_OR_RETURN(auto instance, Get(ctx, pc));
  fn(instance);
  return {};
}

metrics::Counter& InstancesCreated() {
  // The empty label list selects the metric's single unlabelled series.
  static metrics::Counter& counter = metrics::DefaultRegistry()
                                         .Counter({.name = "datasource_instances_total",
                                                   .namespace_ = "plugins",
                                                   .help = "The total number of data source instances created"})
                                         .With(std::initializer_list<std::string_view>{});
  return counter;
}

metrics::Gauge& ActiveInstances() {
  static metrics::Gauge& gauge =
      metrics::DefaultRegistry()
          .Gauge({.name = "active_instances", .namespace_ = "plugins", .help = "The number of active plugin instances"})
          .With(std::initializer_list<std::string_view>{});
  return gauge;
}

}  // namespace vbq::instance
