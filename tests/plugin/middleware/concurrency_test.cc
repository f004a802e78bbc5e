// Concurrent requests through one chain, each with a capture buffer fed by
// parallel outgoing calls.
#include <gtest/gtest.h>

#include "chain_fixture.h"
#include "support/tsan_httplib.h"

namespace vbq::plugin {
namespace {

using testing::Chain;
using testing::Downstream;
using testing::Fetch;
using testing::Request;

// Four requests run at once and each fans out into four fetches, so an archive that mixed requests
// up would show a count other than four.
TEST(ChainConcurrencyTest, ParallelRequestsKeepTheirOwnArchivesAndCounts) {
  constexpr int kRequests = 4;
  constexpr int kCallsPerRequest = 4;
  Downstream ds;
  Chain chain;
  chain.final_handler->query = [&](const Context& ctx,
                                   const model::QueryDataRequest& req) -> Result<model::QueryDataResponse> {
    // Each fetch runs on its own thread but shares ctx, so each entry must still reach the archive
    // of the request that owns ctx; one failed fetch fails the whole query.
    std::vector<std::thread> calls;
    std::atomic<int> failures{0};
    for (int i = 0; i < kCallsPerRequest; ++i) {
      calls.emplace_back([&] {
        if (!Fetch(ctx, ds.URL("/data"))) ++failures;
      });
    }
    for (auto& t : calls) t.join();
    if (failures > 0) return Fail(Error::New("fetch failed"));
    model::QueryDataResponse resp;
    resp.responses[req.queries[0].ref_id] = model::DataResponse{};
    return resp;
  };
  std::vector<std::thread> requests;
  // Each thread writes only its own slot, and a failed request leaves 0 there for the final check
  // to report.
  std::vector<size_t> entries(kRequests, 0);
  for (int r = 0; r < kRequests; ++r) {
    requests.emplace_back([&, r] {
      auto resp = chain.handler->QueryData(Context::Background(),
                                           Request({"Q" + std::to_string(r)}, {{"X-Vantora-HAR-Capture", "true"}}));
      if (!resp) return;
      const auto& frames = resp->responses.at("__har__ds-uid").frames;
      auto har = nlohmann::json::parse(frames[0]->meta->custom->at("har").get<std::string>());
      entries[r] = har["log"]["entries"].size();
    });
  }
  for (auto& t : requests) t.join();
  for (size_t n : entries) EXPECT_EQ(n, static_cast<size_t>(kCallsPerRequest));
  // There is one ok count and one completion log per request, however many fetches it made.
  EXPECT_EQ(chain.Count("queryData", "ok", "plugin"), kRequests);
  EXPECT_EQ(chain.Logged("Plugin Request Completed").size(), static_cast<size_t>(kRequests));
}

}  // namespace
}  // namespace vbq::plugin
