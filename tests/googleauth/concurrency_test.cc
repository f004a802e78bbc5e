// Many callers of one provider: fetches never overlap, warm reads never
// fetch, and every caller gets a token the endpoint issued.
#include <gtest/gtest.h>

#include <thread>

#include "fixture.h"
#include "support/tsan_httplib.h"

namespace vbq::googleauth::testing {
namespace {

using ProviderConcurrencyTest = EndpointTest;

TEST_F(ProviderConcurrencyTest, OneFetchAtATime) {
  // Short-lived tokens force a fetch per call; a slow endpoint makes any
  // overlap visible.
  server_->UpdateConfig([](google_endpoint::Config& c) { c.token_lifetime = std::chrono::seconds(5); });
  server_->SetFault("token", {.delay = std::chrono::milliseconds(20)});
  auto p = NewJwtAccessTokenProvider(Config());
  constexpr int kThreads = 4, kCalls = 3;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < kCalls; ++j) {
        if (p->GetAccessToken(Context::Background()).has_value()) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kCalls);
  EXPECT_EQ(server_->Count("token"), static_cast<size_t>(kThreads * kCalls));
  EXPECT_EQ(server_->MaxConcurrent("token"), 1);
}

TEST_F(ProviderConcurrencyTest, WarmCacheIsSharedByAllCallers) {
  auto p = NewGceAccessTokenProvider(Config());
  auto first = p->GetAccessToken(Context::Background());
  ASSERT_TRUE(first.has_value()) << Seen(first.error());
  std::atomic<int> same{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 500; ++j) {
        auto t = p->GetAccessToken(Context::Background());
        if (t && *t == *first) ++same;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(same.load(), 2000);
  EXPECT_EQ(server_->Count("metadata.token"), 1u);
}

}  // namespace
}  // namespace vbq::googleauth::testing
