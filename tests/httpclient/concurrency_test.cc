#include <gtest/gtest.h>

#include <atomic>

#include "httpclient/client.h"
#include "support/tsan_httplib.h"
#include "test_env.h"

namespace vbq::httpclient {
namespace {

// One client shared by many tasks: every request answered, connections
// reused across threads rather than opened per request.
TEST(ClientConcurrencyTest, SharedClientReusesConnections) {
  const auto& pki = testing::Pki::Get();
  auto s = std::make_unique<httplib::SSLServer>(pki.server_cert.c_str(), pki.server_key.c_str());
  s->Get("/n", [](const httplib::Request& req, httplib::Response& r) {
    r.set_content(req.get_param_value("i"), "text/plain");
  });
  testing::TestServer server(std::move(s));

  Options o;
  o.tls = TLSOptions{.ca_certificate = testing::ReadText(pki.ca)};
  auto client = New(o);
  ASSERT_TRUE(client);
  constexpr int kThreads = 8, kPerThread = 25;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string id = std::to_string(t * kPerThread + i);
        Request req{.url = fmt::format("https://127.0.0.1:{}/n?i={}", server.port, id)};
        auto resp = (*client)->Do(req);
        if (!resp || resp->status != 200) continue;
        auto body = ReadAll(*resp->body);
        if (body && *body == id) ok.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kPerThread);
  // At most one connection per concurrent task.
  EXPECT_LE(server.Connections(), static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace vbq::httpclient
