// The BigQuery data source plugin: started by the host as a child process.
#include "base/logger.h"
#include "plugin/serve.h"

int main(int argc, char** argv) {
  // Keep the original standard error for log lines before anything can
  // redirect it.
  vbq::log::CapturedStderr();
  vbq::log::Default().Info("Starting BQ plugin");
  // Until data source instances exist, every operation answers that it is
  // not implemented.
  static vbq::plugin::Handler none;
  vbq::plugin::ServeOpts opts;
  opts.handlers = {&none, true, true, true, true, true};
  if (vbq::Error err = vbq::plugin::Manage("vantora-bigquery-datasource", argc, argv, opts)) {
    vbq::log::Default().Error(err.message());
    return 1;
  }
  return 0;
}
