// A panel's whole path on a large result: the host's QueryData (gRPC over
// the plugin's Unix socket) → plugin → BigQuery REST on the local endpoint →
// Arrow file back, against our BigQuery client alone reading the same
// synthetic result from the same endpoint, and against a bare fetch of the
// same pages plus a bare JSON parse of them (the endpoint serves pages it
// rendered once, so the fetch is mostly transfer). Also the plugin's peak
// resident memory during one such query against the Arrow answer's size.
//
//   e2e_bench <endpoint base URL> <plugin binary> [rows]
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <simdjson.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "backend.grpc.pb.h"
#include "base/json.h"
#include "bench_util.h"
#include "bigquery/rest/client.h"
#include "httpclient/client.h"
#include "local_endpoint.h"
#include "plugin/controller.grpc.pb.h"
#include "plugin_process.h"
#include "requests.h"

namespace {

using Clock = std::chrono::steady_clock;

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Every page of the result fetched with no processing beyond finding the
// next page token; fetch_ms is the time spent in the calls alone.
bool FetchPages(const vbq::bigquery::rest::Client& client, const std::string& sql, std::vector<std::string>& pages,
                double& fetch_ms) {
  auto ctx = vbq::Context::Background();
  pages.clear();
  fetch_ms = 0;
  simdjson::dom::parser parser;
  auto fetch = [&](const std::string& method, const std::string& path, const std::string& body) {
    auto t0 = Clock::now();
    auto text = client.Call(ctx, method, path, body);
    fetch_ms += Ms(Clock::now() - t0);
    if (!text) std::fprintf(stderr, "e2e_bench: fetch: %s\n", text.error().str().c_str());
    return text;
  };
  auto first = fetch("POST", "/projects/demo-proj/queries",
                     R"({"query":")" + sql + R"(","useLegacySql":false,"formatOptions":{"useInt64Timestamp":true}})");
  if (!first) return false;
  pages.push_back(std::move(*first));
  std::string job_id, location;
  for (;;) {
    simdjson::dom::element doc;
    if (parser.parse(pages.back()).get(doc)) return false;
    if (job_id.empty()) {
      std::string_view v;
      if (doc["jobReference"]["jobId"].get(v)) return false;
      job_id = std::string(v);
      if (!doc["jobReference"]["location"].get(v)) location = std::string(v);
    }
    std::string_view token;
    if (doc["pageToken"].get(token) || token.empty()) return true;
    auto page =
        fetch("GET",
              "/projects/demo-proj/queries/" + job_id + "?formatOptions.useInt64Timestamp=true&location=" + location +
                  "&pageToken=" + vbq::bigquery::rest::EscapeQueryValue(token),
              "");
    if (!page) return false;
    pages.push_back(std::move(*page));
  }
}

// A bare DOM parse of every page, on one thread; with walk, also a visit
// of every cell's value (its string bytes summed), the least a reader of
// the rows must do.
double ParsePages(const std::vector<std::string>& pages, bool walk) {
  simdjson::dom::parser parser;
  size_t sum = 0;
  auto t0 = Clock::now();
  for (const std::string& p : pages) {
    simdjson::dom::element doc;
    if (parser.parse(p).get(doc)) return -1;
    if (!walk) continue;
    simdjson::dom::array rows;
    if (doc["rows"].get_array().get(rows)) continue;
    for (simdjson::dom::element row : rows) {
      simdjson::dom::array cells;
      if (row["f"].get_array().get(cells)) return -1;
      for (simdjson::dom::element cell : cells) {
        std::string_view v;
        if (!cell["v"].get_string().get(v)) sum += v.size();
      }
    }
  }
  const double ms = Ms(Clock::now() - t0);
  // Used, so the walk is not dropped.
  if (walk && sum == 0) std::fprintf(stderr, "e2e_bench: the walk saw no cell bytes\n");
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: e2e_bench <endpoint base URL> <plugin binary> [rows]\n");
    return 2;
  }
  const std::string base = argv[1];
  const std::string plugin_path = argv[2];
  const long rows = argc > 3 ? std::atol(argv[3]) : 1'000'000;
  const std::string sql = "SYNTHETIC " + std::to_string(rows);
  auto ctx = vbq::Context::Background();

  // The plugin authenticates with machine credentials: the endpoint's
  // metadata server, so no key is needed.
  char dir_tmpl[] = "/tmp/vbq-e2e-bench-XXXXXX";
  const std::string dir = mkdtemp(dir_tmpl);
  Write(
      dir + "/settings.json",
      R"({"name":"bench","uid":"bench","id":1,"jsonData":{"authenticationType":"gce","defaultProject":"demo-proj"}})");
  Write(dir + "/large.json", R"({"refId":"A","format":1,"rawSql":")" + sql + R"("})");
  Write(dir + "/small.json", R"({"refId":"A","format":1,"rawSql":"SYNTHETIC 10"})");

  hostsim::LaunchOptions launch;
  launch.path = plugin_path;
  launch.env = {{"VBQ_GOOGLE_API_ENDPOINT", base}, {"GCE_METADATA_HOST", base.substr(base.find("://") + 3)}};
  auto plugin = hostsim::PluginProcess::Start(launch);
  if (!plugin) {
    std::fprintf(stderr, "e2e_bench: %s\n", plugin.error().str().c_str());
    return 1;
  }
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  auto channel =
      grpc::CreateCustomChannel("unix:" + (*plugin)->handshake().address, grpc::InsecureChannelCredentials(), args);
  auto data = pluginv2::Data::NewStub(channel);

  hostsim::HostRequestOptions host;
  host.settings_file = dir + "/settings.json";
  auto request = [&](const std::string& file) {
    pluginv2::QueryDataRequest req;
    *req.mutable_plugincontext() = *hostsim::MakePluginContext(host);
    auto queries = hostsim::LoadQueries(file, host);
    if (queries) {
      for (auto& q : *queries) *req.add_queries() = std::move(q);
    }
    return req;
  };
  auto query = [&](const pluginv2::QueryDataRequest& req, size_t* bytes) -> bool {
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(5));
    pluginv2::QueryDataResponse resp;
    grpc::Status st = data->QueryData(&cc, req, &resp);
    if (!st.ok()) {
      std::fprintf(stderr, "e2e_bench: QueryData: %s\n", st.error_message().c_str());
      return false;
    }
    const auto& r = resp.responses().at("A");
    if (!r.error().empty() || r.frames_size() != 1) {
      std::fprintf(stderr, "e2e_bench: query failed: %s\n", r.error().c_str());
      return false;
    }
    if (bytes != nullptr) *bytes = r.frames(0).size();
    return true;
  };

  // Warm up: instance, token and connection exist before timing.
  if (!query(request(dir + "/small.json"), nullptr)) return 1;
  const long rss_idle = vbq::bench::ProcStatusBytes(std::to_string((*plugin)->pid()), "VmRSS:");
  const auto large = request(dir + "/large.json");
  std::vector<double> e2e;
  size_t arrow_bytes = 0;
  // The first large query alone on a fresh plugin: its peak.
  if (!query(large, &arrow_bytes)) return 1;
  const long peak_one = vbq::bench::ProcStatusBytes(std::to_string((*plugin)->pid()), "VmHWM:");
  // Minor faults of the plugin: field 10 of /proc/<pid>/stat.
  auto minor_faults = [&]() -> long {
    std::ifstream in("/proc/" + std::to_string((*plugin)->pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = text.rfind(')');
    if (at == std::string::npos) return 0;
    std::istringstream fields(text.substr(at + 2));
    std::string f;
    for (int i = 3; i <= 10 && fields >> f; ++i) {
    }
    return std::atol(f.c_str());
  };
  const long faults_before = minor_faults();
  for (int run = 0; run < 3; ++run) {
    auto t0 = Clock::now();
    if (!query(large, &arrow_bytes)) return 1;
    e2e.push_back(Ms(Clock::now() - t0));
  }
  const double faulted_per_query = static_cast<double>(minor_faults() - faults_before) / 3 * 4096;
  const long peak = vbq::bench::ProcStatusBytes(std::to_string((*plugin)->pid()), "VmHWM:");
  {
    auto controller = plugin::GRPCController::NewStub(channel);
    grpc::ClientContext cc;
    plugin::Empty in, out;
    controller->Shutdown(&cc, in, &out);
  }
  (*plugin)->Wait(std::chrono::seconds(5));

  // Our client alone, with a token from the same metadata server.
  const std::optional<std::string> token = vbq::bench::MetadataToken(base);
  if (!token) {
    std::fprintf(stderr, "e2e_bench: no token\n");
    return 1;
  }
  vbq::httpclient::Options o;
  o.header["Authorization"] = {"Bearer " + *token};
  auto http = vbq::httpclient::New(o);
  vbq::bigquery::rest::ClientOptions co;
  co.endpoint = base + "/bigquery/v2";
  vbq::bigquery::rest::Client client("demo-proj", *http, co);
  std::vector<double> alone;
  for (int run = 0; run < 3; ++run) {
    auto t0 = Clock::now();
    auto r = client.Query(ctx, {.query = sql});
    alone.push_back(Ms(Clock::now() - t0));
    if (!r || static_cast<long>(r->num_rows()) != rows) {
      std::fprintf(stderr, "e2e_bench: client: %s\n", r ? "wrong row count" : r.error().str().c_str());
      return 1;
    }
  }
  std::vector<double> fetches, parses, walks;
  std::vector<std::string> pages;
  size_t page_bytes = 0;
  for (int run = 0; run < 3; ++run) {
    double fetch_ms = 0;
    if (!FetchPages(client, sql, pages, fetch_ms)) return 1;
    fetches.push_back(fetch_ms);
    parses.push_back(ParsePages(pages, false));
    walks.push_back(ParsePages(pages, true));
    page_bytes = 0;
    for (const auto& p : pages) page_bytes += p.size();
  }
  pages = {};
  std::filesystem::remove_all(dir);

  const double e2e_ms = vbq::bench::Median(e2e), alone_ms = vbq::bench::Median(alone);
  std::printf("e2e: QueryData of %ld rows through the plugin / our BigQuery client alone = %.2f (target <= 2)\n", rows,
              e2e_ms / alone_ms);
  std::printf("e2e: plugin peak resident memory over four queries %.0f MiB (idle %.0f MiB; Arrow file %.0f MiB)\n",
              static_cast<double>(peak) / (1 << 20), static_cast<double>(rss_idle) / (1 << 20),
              static_cast<double>(arrow_bytes) / (1 << 20));
  const double fetch_ms = vbq::bench::Median(fetches), parse_ms = vbq::bench::Median(parses);
  std::printf(
      "e2e: QueryData of %ld rows through REST pages / (bare fetch + bare JSON parse of the pages) = %.2f (target <= "
      "2.5; the endpoint serves the %.0f MiB of pages in %.0f ms, the bare parse takes %.0f ms)\n",
      rows, e2e_ms / (fetch_ms + parse_ms), static_cast<double>(page_bytes) / (1 << 20), fetch_ms, parse_ms);
  const double walk_ms = vbq::bench::Median(walks);
  std::printf(
      "e2e: QueryData of %ld rows through REST pages / (bare fetch + bare single-threaded parse-and-walk of the pages) "
      "= %.2f (target <= 1.2; the parse-and-walk takes %.0f ms)\n",
      rows, e2e_ms / (fetch_ms + walk_ms), walk_ms);
  std::printf("e2e: memory faulted in per later identical query / Arrow answer = %.2f (target < 0.1; %.0f MiB)\n",
              faulted_per_query / static_cast<double>(arrow_bytes), faulted_per_query / (1 << 20));
  std::printf("e2e: plugin peak resident memory during one query / Arrow answer = %.2f (target <= 3; %.0f MiB)\n",
              static_cast<double>(peak_one) / static_cast<double>(arrow_bytes),
              static_cast<double>(peak_one) / (1 << 20));
  std::fprintf(stderr, "e2e_bench: plugin %.0f ms, client %.0f ms, fetch %.0f ms, parse %.0f ms\n", e2e_ms, alone_ms,
               fetch_ms, parse_ms);
  return 0;
}
