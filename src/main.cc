// The BigQuery data source plugin: started by the host as a child process.
#include "base/logger.h"
#include "plugin/serve.h"

int main(int argc, char** argv) {
  // Keep the original standard error for log lines before anything can
  // redirect it.
  vbq::log::CapturedStderr();
  vbq::log::Default().Info("Starting BQ plugin");
  // The BigQuery instance factory arrives with the data source itself; until
  // then every data source request gets this error.
  auto factory = [](const vbq::Context&, const vbq::plugin::DataSourceInstanceSettings&)
      -> vbq::Result<std::shared_ptr<vbq::plugin::Instance>> {
    return vbq::Fail(vbq::Error::New("the BigQuery data source is not available in this build"));
  };
  if (vbq::Error err = vbq::plugin::ManageDataSource("vantora-bigquery-datasource", argc, argv, factory)) {
    vbq::log::Default().Error(err.message());
    return 1;
  }
  return 0;
}
