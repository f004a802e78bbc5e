// The BigQuery data source plugin: started by the host as a child process.
#include "base/logger.h"
#include "bigquery/datasource.h"
#include "plugin/serve.h"

int main(int argc, char** argv) {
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
