// Cost of tracing on a real QueryData: the host's call over the plugin's
// Unix socket, the default middleware chain, the BigQuery data source and
// its requests to the local endpoint. Three plugin processes serve side by
// side: tracing off (only the W3C context travels), every span sampled and
// exported over OTLP to a receiver in its own process, and every span
// sampled with the receiver's address refusing connections. Rounds
// interleave the three so that load from other processes falls on all of
// them alike; the ratios are of the medians. The failing plugin's resident
// memory growth and its queue's drop count show that a lost collector costs
// neither memory nor latency.
//
//   tracing_query_bench <endpoint base URL> <plugin binary> [rounds]
#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "backend.grpc.pb.h"
#include "bench_util.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "plugin/controller.grpc.pb.h"
#include "plugin_process.h"
#include "requests.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace otlp = opentelemetry::proto::collector::trace::v1;

constexpr int kCallsPerTurn = 50;

// ---- The receiver process ----------------------------------------------------------

class Receiver final : public otlp::TraceService::Service {
 public:
  grpc::Status Export(grpc::ServerContext*, const otlp::ExportTraceServiceRequest* req,
                      otlp::ExportTraceServiceResponse*) override {
    int64_t n = 0;
    for (const auto& rs : req->resource_spans()) {
      for (const auto& ss : rs.scope_spans()) n += ss.spans_size();
    }
    spans += n;
    return grpc::Status::OK;
  }
  std::atomic<int64_t> spans{0};
};

// Prints its port, serves until stdin closes, then prints the spans it got.
int RunReceiver() {
  Receiver receiver;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&receiver);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) return 1;
  std::printf("%d\n", port);
  std::fflush(stdout);
  char c = 0;
  while (read(0, &c, 1) > 0) {
  }
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  std::printf("%lld\n", static_cast<long long>(receiver.spans.load()));
  std::fflush(stdout);
  return 0;
}

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;  // its stdout
  int in = -1;          // its stdin
};

// This program again in receiver mode; started before any gRPC state of
// ours exists.
bool StartReceiver(const char* self, Child& child, int& port) {
  int to[2], from[2];
  if (pipe(to) != 0 || pipe(from) != 0) return false;
  child.pid = fork();
  if (child.pid < 0) return false;
  if (child.pid == 0) {
    dup2(to[0], 0);
    dup2(from[1], 1);
    close(to[0]);
    close(to[1]);
    close(from[0]);
    close(from[1]);
    execl(self, self, "--receiver", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to[0]);
  close(from[1]);
  fcntl(to[1], F_SETFD, FD_CLOEXEC);
  fcntl(from[0], F_SETFD, FD_CLOEXEC);
  child.in = to[1];
  child.out = fdopen(from[0], "r");
  return child.out != nullptr && std::fscanf(child.out, "%d", &port) == 1 && port > 0;
}

int64_t StopReceiver(Child& child) {
  close(child.in);
  long long spans = -1;
  if (std::fscanf(child.out, "%lld", &spans) != 1) spans = -1;
  std::fclose(child.out);
  int status = 0;
  waitpid(child.pid, &status, 0);
  return spans;
}

// A loopback port that was bound and no longer is: connections are refused.
std::string RefusingAddress() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return "";
  }
  close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// ---- The plugins ---------------------------------------------------------------------

struct Mode {
  const char* name;
  std::string otlp_address;  // empty: tracing off
  std::unique_ptr<hostsim::PluginProcess> plugin;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pluginv2::Data::Stub> data;
  std::vector<double> turns;  // seconds per turn of kCallsPerTurn calls
  long long cpu_ticks = 0;    // of the plugin process over all turns
  long rss_warm = 0, rss_half = 0;
};

// User and system CPU of a process so far, in clock ticks.
long long CPUTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = text.rfind(')');
  if (at == std::string::npos) return 0;
  std::istringstream fields(text.substr(at + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  long long user = 0, sys = 0;
  fields >> user >> sys;
  return user + sys;
}

bool Call(Mode& m, const pluginv2::QueryDataRequest& req) {
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  // The host continues its own trace into the plugin.
  cc.AddMetadata("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  pluginv2::QueryDataResponse resp;
  grpc::Status st = m.data->QueryData(&cc, req, &resp);
  if (!st.ok()) {
    std::fprintf(stderr, "tracing_query_bench: %s: QueryData: %s\n", m.name, st.error_message().c_str());
    return false;
  }
  auto it = resp.responses().find("A");
  if (it == resp.responses().end() || !it->second.error().empty() || it->second.frames_size() != 1) {
    std::fprintf(stderr, "tracing_query_bench: %s: query failed\n", m.name);
    return false;
  }
  return true;
}

void Stop(Mode& m) {
  if (!m.plugin) return;
  auto controller = plugin::GRPCController::NewStub(m.channel);
  grpc::ClientContext cc;
  plugin::Empty in, out;
  controller->Shutdown(&cc, in, &out);
  m.plugin->Wait(std::chrono::seconds(10));
  m.plugin.reset();
}

// The counts the plugin logs when its tracer shuts down, in log order.
std::vector<std::pair<long long, long long>> ExportTotals(const std::string& log) {
  std::vector<std::pair<long long, long long>> totals;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("Span export totals") == std::string::npos) continue;
    // Either log format: key=value or "key":value.
    auto number = [&](const std::string& key) {
      for (const std::string& k : {key + "=", "\"" + key + "\":"}) {
        if (size_t at = line.find(k); at != std::string::npos) return std::atoll(line.c_str() + at + k.size());
      }
      return -1LL;
    };
    totals.emplace_back(number("exported"), number("dropped"));
  }
  return totals;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--receiver") return RunReceiver();
  if (argc < 3) {
    std::fprintf(stderr, "usage: tracing_query_bench <endpoint base URL> <plugin binary> [rounds]\n");
    return 2;
  }
  const std::string base = argv[1];
  const std::string plugin_path = argv[2];
  const int rounds = argc > 3 ? std::max(3, std::atoi(argv[3])) : 41;

  Child receiver;
  int port = 0;
  if (!StartReceiver("/proc/self/exe", receiver, port)) {
    std::fprintf(stderr, "tracing_query_bench: no receiver\n");
    return 1;
  }
  const std::string refusing = RefusingAddress();
  if (refusing.empty()) return 1;

  char dir_tmpl[] = "/tmp/vbq-tracing-bench-XXXXXX";
  const std::string dir = mkdtemp(dir_tmpl);
  std::ofstream(dir + "/settings.json")
      << R"({"name":"bench","uid":"bench","id":1,"jsonData":{"authenticationType":"gce","defaultProject":"demo-proj"}})";
  std::ofstream(dir + "/query.json") << R"({"refId":"A","format":1,"rawSql":"SYNTHETIC 20"})";
  // The plugins' logs (copied to our stderr) go to a file: the shut-down
  // lines carry the export counts.
  const std::string log_path = dir + "/plugins.log";
  const int saved_stderr = dup(2);
  const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (saved_stderr < 0 || log_fd < 0) return 1;
  dup2(log_fd, 2);
  close(log_fd);
  auto restore_stderr = [&] {
    dup2(saved_stderr, 2);
    close(saved_stderr);
  };

  std::array<Mode, 3> modes{Mode{.name = "off"},
                            Mode{.name = "on", .otlp_address = "127.0.0.1:" + std::to_string(port)},
                            Mode{.name = "down", .otlp_address = refusing}};
  hostsim::HostRequestOptions host;
  host.settings_file = dir + "/settings.json";
  pluginv2::QueryDataRequest req;
  for (Mode& m : modes) {
    hostsim::LaunchOptions launch;
    launch.path = plugin_path;
    launch.env = {{"VBQ_GOOGLE_API_ENDPOINT", base}, {"GCE_METADATA_HOST", base.substr(base.find("://") + 3)}};
    if (!m.otlp_address.empty()) {
      launch.env.emplace_back("VX_INSTANCE_OTLP_ADDRESS", m.otlp_address);
      launch.env.emplace_back("VX_INSTANCE_OTLP_SAMPLER_TYPE", "const");
      launch.env.emplace_back("VX_INSTANCE_OTLP_SAMPLER_PARAM", "1");
    }
    auto plugin = hostsim::PluginProcess::Start(launch);
    if (!plugin) {
      restore_stderr();
      std::fprintf(stderr, "tracing_query_bench: %s\n", plugin.error().str().c_str());
      return 1;
    }
    m.plugin = std::move(*plugin);
    m.channel = grpc::CreateChannel("unix:" + m.plugin->handshake().address, grpc::InsecureChannelCredentials());
    m.data = pluginv2::Data::NewStub(m.channel);
    if (req.queries_size() == 0) {
      *req.mutable_plugincontext() = *hostsim::MakePluginContext(host);
      if (auto queries = hostsim::LoadQueries(dir + "/query.json", host)) {
        for (auto& q : *queries) *req.add_queries() = std::move(q);
      }
    }
  }

  bool ok = true;
  // Warm up: instance, token, connections and the span queue's steady state.
  for (Mode& m : modes) {
    for (int i = 0; ok && i < 2 * kCallsPerTurn; ++i) ok = Call(m, req);
    m.rss_warm = vbq::bench::ProcStatusBytes(std::to_string(m.plugin->pid()), "VmRSS:");
  }
  for (int r = 0; ok && r < rounds; ++r) {
    if (r == rounds / 2) {
      for (Mode& m : modes) m.rss_half = vbq::bench::ProcStatusBytes(std::to_string(m.plugin->pid()), "VmRSS:");
    }
    for (size_t k = 0; ok && k < modes.size(); ++k) {
      Mode& m = modes[(r + k) % modes.size()];
      const long long c0 = CPUTicks(m.plugin->pid());
      auto t0 = Clock::now();
      for (int i = 0; ok && i < kCallsPerTurn; ++i) ok = Call(m, req);
      m.turns.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      m.cpu_ticks += CPUTicks(m.plugin->pid()) - c0;
    }
  }
  // Resident memory growth over the first and the second half of the rounds:
  // a bounded queue stops growing once it is full.
  std::array<std::pair<long, long>, 3> growth{};
  for (size_t k = 0; k < modes.size(); ++k) {
    if (modes[k].plugin) {
      const long end = vbq::bench::ProcStatusBytes(std::to_string(modes[k].plugin->pid()), "VmRSS:");
      growth[k] = {modes[k].rss_half - modes[k].rss_warm, end - modes[k].rss_half};
    }
  }
  for (Mode& m : modes) Stop(m);
  const int64_t received = StopReceiver(receiver);
  restore_stderr();
  std::ifstream log_in(log_path);
  const std::string log((std::istreambuf_iterator<char>(log_in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  if (!ok) {
    std::fputs(log.c_str(), stderr);
    return 1;
  }
  // The plugins shut down in order: "on" logs its totals before "down".
  const auto totals = ExportTotals(log);
  if (totals.size() != 2 || received <= 0) {
    std::fprintf(stderr, "tracing_query_bench: %zu export totals logged, %lld spans received\n", totals.size(),
                 static_cast<long long>(received));
    return 1;
  }
  const double off = vbq::bench::Median(modes[0].turns), on = vbq::bench::Median(modes[1].turns),
               down = vbq::bench::Median(modes[2].turns);
  const long long calls = static_cast<long long>(rounds + 2) * kCallsPerTurn;
  std::printf(
      "tracing: QueryData through the plugin, every span sampled and exported to a receiver process / tracing off = "
      "%.3f (target <= 1.10)\n",
      on / off);
  std::printf("tracing: QueryData through the plugin, OTLP receiver down / tracing off = %.3f (target <= 1.10)\n",
              down / off);
  std::printf(
      "tracing: plugin process CPU per QueryData (export thread included), sampled and exported / off = %.3f; "
      "receiver down / off = %.3f\n",
      static_cast<double>(modes[1].cpu_ticks) / static_cast<double>(std::max(1LL, modes[0].cpu_ticks)),
      static_cast<double>(modes[2].cpu_ticks) / static_cast<double>(std::max(1LL, modes[0].cpu_ticks)));
  auto mib = [](long bytes) { return static_cast<double>(bytes) / (1 << 20); };
  std::printf(
      "tracing: receiver down: %lld of %lld spans dropped (queue full or export failed), %lld exported; resident "
      "memory growth over the first / second half of %lld calls %.1f / %.1f MiB (tracing off %.1f / %.1f MiB)\n",
      totals[1].second, totals[1].first + totals[1].second, totals[1].first, calls, mib(growth[2].first),
      mib(growth[2].second), mib(growth[0].first), mib(growth[0].second));
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  auto cpu_us = [&](const Mode& m) {
    return static_cast<double>(m.cpu_ticks) / ticks / static_cast<double>(m.turns.size() * kCallsPerTurn) * 1e6;
  };
  std::fprintf(stderr,
               "tracing_query_bench: off %.0f us/call (plugin CPU %.0f us), on %.0f us/call (%.0f us), down %.0f "
               "us/call (%.0f us); receiver got %lld spans, the plugin exported %lld and dropped %lld\n",
               off / kCallsPerTurn * 1e6, cpu_us(modes[0]), on / kCallsPerTurn * 1e6, cpu_us(modes[1]),
               down / kCallsPerTurn * 1e6, cpu_us(modes[2]), static_cast<long long>(received), totals[0].first,
               totals[0].second);
  return 0;
}
