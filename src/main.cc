// The BigQuery data source plugin: started by the host as a child process.
#include <malloc.h>

#include <absl/synchronization/mutex.h>

#include "base/logger.h"
#include "bigquery/datasource.h"
#include "plugin/host_watch.h"
#include "plugin/serve.h"

int main(int argc, char** argv) {
  // Before anything slow: the process that started us is the host.
  vbq::plugin::RecordHost();
  // Large result buffers get mappings of their own, returned when freed:
  // without a fixed threshold the allocator raises it after the first big
  // free and keeps such buffers in its heaps, which hold on to the peak.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // The packaged gRPC runtime's mutexes otherwise keep a lock-order graph on
  // every acquisition (a debugging aid), which costs more CPU per small
  // query than the query's own work.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // Keep the original standard error for log lines before anything can
  // redirect it.
  vbq::log::CapturedStderr();
  vbq::log::Default().Info("Starting BQ plugin");
  vbq::plugin::RaiseOpenFileLimit(vbq::log::Default());
  if (vbq::Error err =
          vbq::plugin::ManageDataSource("vantora-bigquery-datasource", argc, argv, vbq::bigquery::NewDatasource);
      !err.ok()) {
    if (const auto* exit = vbq::As<vbq::plugin::ExitStatus>(err)) return exit->status();
    vbq::log::Default().Error(err.message());
    return 1;
  }
  return 0;
}
