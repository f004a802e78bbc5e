// Reading a large query result through the local endpoint: our BigQuery
// client against Google's own Node client on the same synthetic result
// (1,000,000 rows of INT64, FLOAT64, STRING, TIMESTAMP, BOOL, NUMERIC), and
// our peak resident memory while holding it against the page bytes.
//
//   bigquery_client_bench <endpoint base URL> <node script> [rows]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "bench_util.h"
#include "bigquery/rest/client.h"
#include "httpclient/client.h"
#include "local_endpoint.h"

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bigquery_client_bench <base URL> <node script> [rows]\n");
    return 2;
  }
  const std::string base = argv[1];
  const std::string script = argv[2];
  const long rows = argc > 3 ? std::atol(argv[3]) : 1'000'000;
  auto ctx = vbq::Context::Background();

  const std::optional<std::string> token = vbq::bench::MetadataToken(base);
  if (!token) {
    std::fprintf(stderr, "bigquery_client_bench: no token\n");
    return 1;
  }

  vbq::httpclient::Options o;
  o.header["Authorization"] = {"Bearer " + *token};
  auto http = vbq::httpclient::New(o);
  long page_bytes = 0;
  (*http)->Wrap([&](vbq::httpclient::RequestSender next) -> vbq::httpclient::RequestSender {
    return [&page_bytes, next](vbq::httpclient::Request& r) {
      auto resp = next(r);
      if (resp && resp->content_length > 0) page_bytes += resp->content_length;
      return resp;
    };
  });
  vbq::bigquery::rest::ClientOptions co;
  co.endpoint = base + "/bigquery/v2";
  vbq::bigquery::rest::Client client("demo-proj", *http, co);
  const std::string sql = "SYNTHETIC " + std::to_string(rows);

  std::vector<double> ours;
  long rss_before = vbq::bench::ProcStatusBytes("self", "VmRSS:");
  long held = 0;
  for (int run = 0; run < 3; ++run) {
    page_bytes = 0;
    auto t0 = Clock::now();
    auto r = client.Query(ctx, {.query = sql});
    auto t1 = Clock::now();
    if (!r || static_cast<long>(r->num_rows()) != rows) {
      std::fprintf(stderr, "bigquery_client_bench: %s\n", r ? "wrong row count" : r.error().str().c_str());
      return 1;
    }
    if (run == 0) held = vbq::bench::ProcStatusBytes("self", "VmHWM:") - rss_before;
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }

  // Google's Node client reads the same result; it reports its own read time.
  std::string cmd = "node " + script + " " + base + " " + *token + " '" + sql + "' " + std::to_string(rows);
  FILE* p = popen(cmd.c_str(), "r");
  char out[256] = {0};
  double node_ms = 0;
  if (p != nullptr && std::fgets(out, sizeof out, p) != nullptr) node_ms = std::atof(out);
  if (p != nullptr) pclose(p);
  if (node_ms <= 0) {
    std::fprintf(stderr, "bigquery_client_bench: the Node client failed: %s\n", out);
    return 1;
  }
  double mine = vbq::bench::Median(ours);
  std::printf("bigquery: official Node client / our client reading %ld rows = %.1f (target >= 10)\n", rows,
              node_ms / mine);
  std::printf("bigquery: peak resident growth holding the result / page bytes = %.2f (target <= 1.5)\n",
              static_cast<double>(held) / static_cast<double>(page_bytes));
  std::fprintf(stderr, "bigquery_client_bench: ours %.0f ms, node %.0f ms, %ld page bytes, %ld bytes held\n", mine,
               node_ms, page_bytes, held);
  return 0;
}
