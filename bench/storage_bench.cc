// A panel's large result through the Storage Read API against the same
// through the REST result pages: the host's QueryData to the built plugin,
// which reads the local endpoint's pre-rendered pages or pre-rendered Arrow
// batches. Also the endpoint's bare serving time of those batches (every
// stream read in parallel, nothing decoded), and the peak resident memory
// of a fresh plugin process during one Storage query.
//
//   storage_bench <endpoint base URL> <storage endpoint URL> <plugin binary> [rows]
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backend.grpc.pb.h"
#include "base/json.h"
#include "bench_util.h"
#include "bigquery/rest/client.h"
#include "google/cloud/bigquery/storage/v1/storage.grpc.pb.h"
#include "httpclient/client.h"
#include "local_endpoint.h"
#include "plugin/controller.grpc.pb.h"
#include "plugin_process.h"
#include "requests.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace pb = google::cloud::bigquery::storage::v1;

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before anything reads it.
void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One plugin process driven like the host drives it.
struct Plugin {
  std::unique_ptr<hostsim::PluginProcess> process;
  std::unique_ptr<pluginv2::Data::Stub> data;
  std::shared_ptr<grpc::Channel> channel;

  // Looks up the key in this plugin's process status by pid; main divides the result by 1 << 20 to
  // report MiB.
  long Status(const char* key) const { return vbq::bench::ProcStatusBytes(std::to_string(process->pid()), key); }

  // Succeeds only when the gRPC call is ok and the answer under ref ID "A" has no error and
  // exactly one frame. When bytes is given, it receives the size of that frame, which main
  // compares between the two paths.
  bool Query(const pluginv2::QueryDataRequest& req, size_t* bytes) const {
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(5));
    pluginv2::QueryDataResponse resp;
    grpc::Status st = data->QueryData(&cc, req, &resp);
    if (!st.ok()) {
      std::fprintf(stderr, "storage_bench: QueryData: %s\n", st.error_message().c_str());
      return false;
    }
    const auto& r = resp.responses().at("A");
    if (!r.error().empty() || r.frames_size() != 1) {
      std::fprintf(stderr, "storage_bench: query failed: %s\n", r.error().c_str());
      return false;
    }
    if (bytes != nullptr) *bytes = r.frames(0).size();
    return true;
  }

  // Asks the plugin to shut down over the same channel, then waits up to five seconds for the
  // process to exit.
  void Stop() {
    auto controller = plugin::GRPCController::NewStub(channel);
    grpc::ClientContext cc;
    plugin::Empty in, out;
    controller->Shutdown(&cc, in, &out);
    process->Wait(std::chrono::seconds(5));
  }
};

std::optional<Plugin> StartPlugin(const std::string& path, const std::string& base, const std::string& storage) {
  hostsim::LaunchOptions launch;
  launch.path = path;
  launch.env = {{"VBQ_GOOGLE_API_ENDPOINT", base},
                {"GCE_METADATA_HOST", base.substr(base.find("://") + 3)},
                {"VBQ_STORAGE_API_ENDPOINT", storage}};
  auto process = hostsim::PluginProcess::Start(launch);
  if (!process) {
    std::fprintf(stderr, "storage_bench: %s\n", process.error().str().c_str());
    return std::nullopt;
  }
  grpc::ChannelArguments args;
  // -1 removes gRPC's receive size limit, since a frame of a million rows can be far larger than
  // the default.
  args.SetMaxReceiveMessageSize(-1);
  Plugin p;
  // The plugin's handshake gives the path of its Unix socket, and the channel connects to it.
  p.channel =
      grpc::CreateCustomChannel("unix:" + (*process)->handshake().address, grpc::InsecureChannelCredentials(), args);
  p.data = pluginv2::Data::NewStub(p.channel);
  p.process = std::move(*process);
  return p;
}

// The endpoint alone: one session on the result's destination table and
// every stream read at once, bytes counted and dropped.
std::optional<double> BareServeMs(const std::string& base, const std::string& storage, const std::string& sql,
                                  int64_t* rows_read) {
  auto token = vbq::bench::MetadataToken(base);
  if (!token) return std::nullopt;
  vbq::httpclient::Options o;
  o.header["Authorization"] = {"Bearer " + *token};
  auto http = vbq::httpclient::New(o);
  if (!http) return std::nullopt;
  vbq::bigquery::rest::Client client("demo-proj", *http, {.endpoint = base + "/bigquery/v2"});
  auto ctx = vbq::Context::Background();
  // With maxResults 0 the query answer carries no rows, and only its job reference is used, to
  // find the destination table.
  vbq::json::Json body = {{"query", sql}, {"useLegacySql", false}, {"maxResults", 0}};
  auto answer = client.Call(ctx, "POST", "/projects/demo-proj/queries", body.dump());
  if (!answer) return std::nullopt;
  auto doc = vbq::json::Parse(*answer);
  if (!doc || !doc->is_object()) return std::nullopt;
  vbq::bigquery::rest::JobReference ref{.project_id = "demo-proj",
                                        .job_id = (*doc)["jobReference"].value("jobId", ""),
                                        .location = (*doc)["jobReference"].value("location", "")};
  auto job = client.GetJob(ctx, ref);
  // A job without a destination table leaves no table to open a read session on, so the bare
  // serving time is not measured.
  if (!job || !job->destination_table) return std::nullopt;
  const auto& t = *job->destination_table;

  auto channel =
      grpc::CreateCustomChannel(storage.substr(storage.find("://") + 3), grpc::InsecureChannelCredentials(), [] {
        grpc::ChannelArguments a;
        a.SetMaxReceiveMessageSize(-1);
        return a;
      }());
  auto stub = pb::BigQueryRead::NewStub(channel);
  auto read_all = [&]() -> int64_t {
    pb::CreateReadSessionRequest req;
    req.set_parent("projects/demo-proj");
    // At most four streams are asked for, and the rows vector is sized from the number the session
    // actually returns.
    req.set_max_stream_count(4);
    req.mutable_read_session()->set_table("projects/" + t.project_id + "/datasets/" + t.dataset_id + "/tables/" +
                                          t.table_id);
    req.mutable_read_session()->set_data_format(pb::ARROW);
    req.mutable_read_session()->mutable_read_options()->mutable_arrow_serialization_options()->set_buffer_compression(
        pb::ArrowSerializationOptions::LZ4_FRAME);
    pb::ReadSession session;
    grpc::ClientContext c;
    c.AddMetadata("authorization", "Bearer " + *token);
    if (!stub->CreateReadSession(&c, req, &session).ok()) return -1;
    std::vector<int64_t> rows(session.streams_size(), 0);
    {
      // The jthreads join when this block ends, so every stream has finished before the counts
      // below are summed.
      std::vector<std::jthread> readers;
      for (int i = 0; i < session.streams_size(); ++i) {
        // Each thread has its own ClientContext and writes only rows[i], so the threads share no
        // counter and need no lock.
        readers.emplace_back([&, i] {
          grpc::ClientContext rc;
          rc.AddMetadata("authorization", "Bearer " + *token);
          pb::ReadRowsRequest rr;
          rr.set_read_stream(session.streams(i).name());
          auto stream = stub->ReadRows(&rc, rr);
          pb::ReadRowsResponse resp;
          while (stream->Read(&resp)) rows[i] += resp.row_count();
          if (!stream->Finish().ok()) rows[i] = -1;
        });
      }
    }
    int64_t total = 0;
    // Any stream marked -1 makes the total -1, and it stays -1 afterwards: {250000, -1, 250000}
    // gives -1, which main then rejects as a row mismatch.
    for (int64_t r : rows) total = r < 0 || total < 0 ? -1 : total + r;
    return total;
  };
  // This first read is not timed; it only runs before the three timed reads, so those are not the
  // first.
  read_all();  // renders the batches when the plugin has not yet
  std::vector<double> times;
  // Three timed reads, reported as their median; rows_read keeps the count from the last read.
  for (int run = 0; run < 3; ++run) {
    auto t0 = Clock::now();
    *rows_read = read_all();
    times.push_back(Ms(Clock::now() - t0));
  }
  return vbq::bench::Median(times);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: storage_bench <endpoint base URL> <storage endpoint URL> <plugin binary> [rows]\n");
    return 2;
  }
  const std::string base = argv[1];
  const std::string storage = argv[2];
  const std::string plugin_path = argv[3];
  const long rows = argc > 4 ? std::atol(argv[4]) : 1'000'000;
  // The same query text, e.g. "SYNTHETIC 1000000", is sent to the endpoint by both plugin paths
  // and by the bare read.
  const std::string sql = "SYNTHETIC " + std::to_string(rows);

  // Machine credentials: the endpoint's metadata server, no key needed.
  char dir_tmpl[] = "/tmp/vbq-storage-bench-XXXXXX";
  const std::string dir = mkdtemp(dir_tmpl);
  Write(
      dir + "/settings.json",
      R"({"name":"bench","uid":"bench","id":1,"jsonData":{"authenticationType":"gce","defaultProject":"demo-proj"}})");
  // Only storage.json and small.json carry enableStorageAPI, so rest.json with the same SQL goes
  // through the REST result pages.
  const std::string storage_args = R"(,"connectionArgs":{"enableStorageAPI":true})";
  Write(dir + "/rest.json", R"({"refId":"A","format":1,"rawSql":")" + sql + R"("})");
  Write(dir + "/storage.json", R"({"refId":"A","format":1,"rawSql":")" + sql + "\"" + storage_args + "}");
  Write(dir + "/small.json", R"({"refId":"A","format":1,"rawSql":"SYNTHETIC 10")" + storage_args + "}");
  hostsim::HostRequestOptions host;
  host.settings_file = dir + "/settings.json";
  // Builds a request whose plugin context comes from settings.json and whose queries come from the
  // file; if loading fails, no queries are added.
  auto request = [&](const std::string& file) {
    pluginv2::QueryDataRequest req;
    *req.mutable_plugincontext() = *hostsim::MakePluginContext(host);
    auto queries = hostsim::LoadQueries(file, host);
    if (queries) {
      for (auto& q : *queries) *req.add_queries() = std::move(q);
    }
    return req;
  };
  const auto rest_req = request(dir + "/rest.json");
  const auto storage_req = request(dir + "/storage.json");
  const auto small_req = request(dir + "/small.json");

  // Timing: one plugin, both paths warmed (the endpoint renders its pages
  // and batches once), then alternating runs.
  auto plugin = StartPlugin(plugin_path, base, storage);
  if (!plugin) return 1;
  size_t rest_bytes = 0, storage_bytes = 0;
  // The small Storage query and one large query on each path run untimed first. The sizes of both
  // large answers are kept for the checks below.
  if (!plugin->Query(small_req, nullptr) || !plugin->Query(rest_req, &rest_bytes) ||
      !plugin->Query(storage_req, &storage_bytes)) {
    return 1;
  }
  // Both paths must return frames of the same size before their times are compared.
  if (rest_bytes != storage_bytes) {
    std::fprintf(stderr, "storage_bench: the answers differ in size (%zu and %zu bytes)\n", rest_bytes, storage_bytes);
    return 1;
  }
  std::vector<double> rest_ms, storage_ms;
  // Five runs alternate REST and Storage, so drift on the machine affects both sides alike.
  for (int run = 0; run < 5; ++run) {
    auto t0 = Clock::now();
    if (!plugin->Query(rest_req, nullptr)) return 1;
    rest_ms.push_back(Ms(Clock::now() - t0));
    t0 = Clock::now();
    if (!plugin->Query(storage_req, nullptr)) return 1;
    storage_ms.push_back(Ms(Clock::now() - t0));
  }
  plugin->Stop();

  // Memory: a fresh process, warmed with a small Storage query, then one
  // large one.
  auto fresh = StartPlugin(plugin_path, base, storage);
  if (!fresh || !fresh->Query(small_req, nullptr)) return 1;
  // VmRSS is read after the small query as the idle size, and VmHWM after the large one as the
  // peak resident size over the process's life.
  const long idle = fresh->Status("VmRSS:");
  if (!fresh->Query(storage_req, nullptr)) return 1;
  const long peak = fresh->Status("VmHWM:");
  fresh->Stop();
  std::filesystem::remove_all(dir);

  int64_t served_rows = 0;
  // The bare read runs only after both plugin processes are stopped, and it must return every
  // requested row.
  auto serve_ms = BareServeMs(base, storage, sql, &served_rows);
  if (!serve_ms || served_rows != rows) {
    std::fprintf(stderr, "storage_bench: bare read of the endpoint failed\n");
    return 1;
  }

  const double rest = vbq::bench::Median(rest_ms), through_storage = vbq::bench::Median(storage_ms);
  std::printf(
      "storage: QueryData of %ld rows through Storage Read / through REST pages = %.2f (target <= 0.4; endpoint "
      "serves the Arrow batches in %.0f ms)\n",
      rows, through_storage / rest, *serve_ms);
  // The peak is divided by the size of the Arrow answer: a 200 MiB peak for a 100 MiB answer
  // prints 2.00.
  std::printf(
      "storage: plugin peak resident memory during one Storage query / Arrow answer = %.2f (target <= 2.5; peak %.0f "
      "MiB, idle %.0f MiB, answer %.0f MiB)\n",
      static_cast<double>(peak) / static_cast<double>(storage_bytes), static_cast<double>(peak) / (1 << 20),
      static_cast<double>(idle) / (1 << 20), static_cast<double>(storage_bytes) / (1 << 20));
  std::fprintf(stderr, "storage_bench: REST %.0f ms, Storage %.0f ms\n", rest, through_storage);
  return 0;
}
