// Cost of the default handler middleware chain per QueryData call, relative
// to calling the final handler directly. The final handler works for 50 µs
// and answers one small frame; both log lines are formatted and written to
// a sink that drops them, the request counter is updated. Medians of
// interleaved runs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench_util.h"
#include "frame/field.h"
#include "frame/frame.h"
#include "plugin/middleware/middlewares.h"

namespace {

using namespace vbq;
using namespace vbq::plugin;

constexpr int kCalls = 4000;
// At 4000 calls, this work alone takes 0.2 s per timed loop.
constexpr auto kWork = std::chrono::microseconds(50);

class NullSink final : public log::Sink {
 public:
  // The byte count lets main confirm that the chain's log lines were actually formatted and
  // written.
  void Write(std::string_view line) override { bytes_ += line.size(); }
  size_t bytes_ = 0;
};

// The handler busy-waits instead of sleeping, so its 50 µs stays steady, with no scheduler wake-up
// delay added to either side.
class WorkingHandler final : public model::Handler {
 public:
  Result<model::QueryDataResponse> QueryData(const Context&, const model::QueryDataRequest& req) override {
    auto until = std::chrono::steady_clock::now() + kWork;
    while (std::chrono::steady_clock::now() < until) {
    }
    model::QueryDataResponse resp;
    model::DataResponse dr;
    dr.frames.push_back(frame::NewFrame("A", frame::NewField<int64_t>("x", std::nullopt, {1, 2, 3})));
    // The answer is keyed by the first query's ref_id, so the request must carry at least one
    // query.
    resp.responses.emplace(req.queries.front().ref_id, std::move(dr));
    return resp;
  }
};

// A call counts as failed when it returns an error or any number of responses other than one.
double Timed(model::Handler& h, const model::QueryDataRequest& req, int* failures) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) {
    auto r = h.QueryData(Context::Background(), req);
    if (!r || r->responses.size() != 1) ++*failures;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 9;
  auto final_handler = std::make_shared<WorkingHandler>();
  auto sink = std::make_shared<NullSink>();
  metrics::Registry registry;
  // The debug level makes the logging middleware format its lines even though the sink drops them.
  auto chain = HandlerFromMiddlewares(
      final_handler,
      DefaultHandlerMiddlewares({.logger = log::Logger(sink, log::Level::kDebug), .registry = &registry}));
  if (!chain) {
    std::fprintf(stderr, "middleware_bench: %s\n", chain.error().str().c_str());
    return 1;
  }
  model::QueryDataRequest req;
  req.plugin_context.org_id = 1;
  req.plugin_context.plugin_id = "vantora-bigquery-datasource";
  req.plugin_context.plugin_version = "3.4.8";
  req.plugin_context.data_source_instance_settings = model::DataSourceInstanceSettings{
      .id = 1, .uid = "P1B2C3", .name = "BigQuery", .json_data = R"({"authenticationType":"jwt"})"};
  req.plugin_context.user = model::User{.login = "admin", .name = "Admin"};
  req.headers = {{"http_X-Dashboard-Uid", "abc"}, {"http_X-Panel-Id", "2"}};
  req.queries.push_back(model::DataQuery{.ref_id = "A", .json = R"({"rawSql":"SELECT 1"})"});

  int failures = 0;
  std::vector<double> direct, through;
  // The direct and chain loops alternate within each run, so both meet the same machine load.
  for (int r = 0; r < runs; ++r) {
    direct.push_back(Timed(*final_handler, req, &failures));
    through.push_back(Timed(**chain, req, &failures));
  }
  // A sink that received no bytes means no logging happened, and that is also treated as a
  // failure.
  if (failures > 0 || sink->bytes_ == 0) {
    std::fprintf(stderr, "middleware_bench: %d calls failed\n", failures);
    return 1;
  }
  double d = bench::Median(direct), t = bench::Median(through);
  std::printf(
      "middleware: QueryData through the default chain / final handler alone (50 us handler) = %.3f (target <= 1.5)\n",
      t / d);
  // For example, direct 0.2 s and chain 0.22 s give a ratio of 1.1 and an overhead of 5 µs per
  // call.
  std::fprintf(stderr, "middleware_bench: direct %.2f us/call, chain %.2f us/call, overhead %.2f us/call\n",
               d / kCalls * 1e6, t / kCalls * 1e6, (t - d) / kCalls * 1e6);
  return 0;
}
