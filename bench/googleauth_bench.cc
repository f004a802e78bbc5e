// Cost of a warm token cache: 100,000 GetAccessToken calls from 2 threads
// against the same number of copies of a std::string read under a shared
// mutex (the least a reader/writer-locked cache can do). The token comes
// from the local endpoint once, before timing. Median of the ratios of
// back-to-back pairs of runs.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "google_endpoint/server.h"
#include "googleauth/endpoints.h"
#include "googleauth/token_provider.h"

namespace {

using namespace vbq;

constexpr int kCalls = 100'000;
constexpr int kThreads = 2;
constexpr int kRuns = 25;

std::string Pem(EVP_PKEY* key, bool is_private) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (is_private) {
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PUBKEY(bio, key);
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// Seconds for kThreads threads to make kCalls calls of fn between them.
template <typename Fn>
double Time(Fn fn) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  std::atomic<size_t> sink{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      ++ready;
      while (!go.load()) {
      }
      size_t local = 0;
      for (int i = 0; i < kCalls / kThreads; ++i) local += fn().size();
      sink += local;
    });
  }
  while (ready.load() < kThreads) {
  }
  auto start = std::chrono::steady_clock::now();
  go = true;
  for (auto& t : threads) t.join();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (sink.load() == 0) std::fprintf(stderr, "googleauth_bench: empty tokens\n");
  return s;
}

}  // namespace

int main() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  google_endpoint::Config cfg;
  cfg.public_key_pem = Pem(key, false);
  std::string private_pem = Pem(key, true);
  EVP_PKEY_free(key);
  google_endpoint::Server server(cfg);
  if (auto port = server.Start(); !port) {
    std::fprintf(stderr, "googleauth_bench: %s\n", port.error().str().c_str());
    return 1;
  }
  googleauth::SetEndpointsForTesting(googleauth::AllAt(server.BaseUrl()));
  googleauth::SetLogger(log::Logger(log::DefaultSink(), log::Level::kNoLevel));

  googleauth::TokenProviderConfig pc;
  pc.route_path = "bigQuery";
  pc.route_method = "GET";
  pc.data_source_id = 1;
  pc.scopes = {"https://www.googleapis.com/auth/bigquery"};
  pc.jwt_token_config =
      googleauth::JwtTokenConfig{"bench@demo-proj.iam.gserviceaccount.com", private_pem, server.TokenUrl()};
  auto provider = googleauth::NewJwtAccessTokenProvider(pc);
  auto warm = provider->GetAccessToken(Context::Background());
  if (!warm) {
    std::fprintf(stderr, "googleauth_bench: %s\n", warm.error().str().c_str());
    return 1;
  }

  std::shared_mutex mu;
  const std::string baseline_value = *warm;
  Context ctx = Context::Background();
  auto ours = [&] { return provider->GetAccessToken(ctx).value_or(""); };
  auto base = [&] {
    std::shared_lock lock(mu);
    return std::string(baseline_value);
  };
  Time(ours);  // warm-up, not counted
  Time(base);
  // Each pair runs back to back, so a pair shares the machine's load of the
  // moment; the median of the pairs' ratios discards the disturbed ones.
  std::vector<double> ratios, a_times, b_times;
  for (int r = 0; r < kRuns; ++r) {
    double a = Time(ours), b = Time(base);
    a_times.push_back(a);
    b_times.push_back(b);
    ratios.push_back(a / b);
  }
  if (server.Count("token") != 1) std::fprintf(stderr, "googleauth_bench: the cache was not warm\n");
  double a = bench::Median(a_times), b = bench::Median(b_times);
  std::printf(
      "googleauth: %d warm GetAccessToken calls from %d threads / same reads of a string under a shared mutex = %.4f "
      "(target <= 2)\n",
      kCalls, kThreads, bench::Median(ratios));
  std::fprintf(stderr, "googleauth_bench: provider %.1f ns/call, baseline %.1f ns/call\n", a / kCalls * 1e9,
               b / kCalls * 1e9);
  googleauth::SetEndpointsForTesting(std::nullopt);
  server.Stop();
  return 0;
}
