#include "plugin/profiling.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "plugin/profiling_cpu.h"
#include "plugin/profiling_heap.h"
#include "plugin/profiling_pprof.h"

namespace vbq::plugin {
namespace {

using profiling::ProfileHeader;
using profiling::StackSample;

constexpr std::string_view kEnabledVar = "VX_PLUGIN_PROFILING_ENABLED";
constexpr std::string_view kOldSwitchVar = "VX_PLUGINS_PROFILER";
constexpr std::string_view kPortVar = "VX_PLUGIN_PROFILING_PORT";
constexpr std::string_view kOldPortVar = "VX_PLUGINS_PROFILER_PORT";
constexpr std::string_view kBlockRateVar = "VX_PLUGIN_PROFILING_BLOCK_RATE";
constexpr std::string_view kMutexRateVar = "VX_PLUGIN_PROFILING_MUTEX_RATE";

// Longest CPU profile one request may ask for.
constexpr double kMaxProfileSeconds = 3600;
// Addresses resolved per symbol request.
constexpr size_t kMaxSymbols = 10000;

Result<int64_t> ParseInt(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return Failf("parsing \"{}\": value out of range", text);
  if (ec != std::errc() || end != digits.data() + digits.size() || (digits.size() != text.size() && digits[0] == '-'))
    return Failf("parsing \"{}\": invalid syntax", text);
  return v;
}

int64_t ReadRate(std::string_view var, const EnvLookup& env, const log::Logger& logger) {
  auto text = env(var);
  if (!text || text->empty()) return 0;
  auto v = ParseInt(*text);
  if (!v) {
    logger.Error("Failed to parse environment variable as integer", {"envVar", var, "error", v.error()});
    return 0;
  }
  return *v;
}

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A duration in seconds from the query; fallback when absent, not a
// number or not positive, like the common profiling endpoints.
Result<double> SecondsParam(const httplib::Request& req, double fallback) {
  double sec = fallback;
  if (req.has_param("seconds")) {
    std::string text = req.get_param_value("seconds");
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && end == text.data() + text.size() && std::isfinite(v) && v > 0) sec = v;
  }
  if (sec > kMaxProfileSeconds) return Failf("profile duration exceeds the limit of {} seconds", kMaxProfileSeconds);
  return sec;
}

void SendProfile(httplib::Response& res, std::string body) {
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  res.set_content(std::move(body), "application/octet-stream");
}

void SendError(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

// Blocking and lock-contention events are not recorded in this program:
// their profiles are valid and empty.
std::string EmptyContentionProfile() {
  ProfileHeader h;
  h.sample_types = {{"contentions", "count"}, {"delay", "nanoseconds"}};
  h.period_type = {"contentions", "count"};
  h.period = 1;
  h.time_nanos = UnixNanos();
  return profiling::EncodeProfile(h, {});
}

std::string CommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The arguments are joined by NUL bytes, without a final one.
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// "0xaddr+0xaddr..." as in the symbol lookup protocol of profile readers.
std::string SymbolAnswer(std::string_view words) {
  std::string out = "num_symbols: 1\n";
  size_t resolved = 0;
  while (!words.empty() && resolved < kMaxSymbols) {
    size_t plus = words.find('+');
    std::string_view word = words.substr(0, plus);
    words = plus == std::string_view::npos ? std::string_view() : words.substr(plus + 1);
    std::string_view hex = word;
    if (hex.starts_with("0x") || hex.starts_with("0X")) hex.remove_prefix(2);
    uint64_t pc = 0;
    auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), pc, 16);
    if (ec != std::errc() || end != hex.data() + hex.size() || pc == 0) continue;
    ++resolved;
    std::string name = profiling::SymbolName(static_cast<uintptr_t>(pc));
    if (!name.empty()) out += fmt::format("{:#x} {}\n", pc, name);
  }
  return out;
}

constexpr const char* kIndexPage = R"(<html>
<head><title>/debug/pprof/</title></head>
<body>
/debug/pprof/<br>
<br>
Profiles in the pprof format:<br>
<a href="profile?seconds=30">profile</a>: CPU samples for the given seconds (default 30), labelled with the running span<br>
<a href="heap">heap</a>: sampled C++ heap allocations, in use and since start<br>
<a href="allocs">allocs</a>: the same samples, allocations since start first<br>
<a href="delta_heap">delta_heap</a>: allocations since the previous delta_heap request, memory in use now<br>
<a href="trace?seconds=1">trace</a>: CPU samples for the given seconds (default 1)<br>
<a href="block">block</a>, <a href="delta_block">delta_block</a>, <a href="mutex">mutex</a>, <a href="delta_mutex">delta_mutex</a>: empty, blocking and lock contention are not recorded<br>
<a href="cmdline">cmdline</a>: the command line, arguments separated by NUL bytes<br>
<a href="symbol">symbol</a>: function names of addresses<br>
</body>
</html>
)";

}  // namespace

std::optional<std::string> ProcessEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

ProfilingConfig ReadProfilingConfig(std::string_view plugin_id, const EnvLookup& env, const log::Logger& logger) {
  ProfilingConfig cfg;
  if (auto old = env(kOldSwitchVar)) {
    // The older switch, when present, decides alone.
    cfg.enabled = *old == plugin_id;
    if (cfg.enabled) {
      logger.Warn(
          "Use of VX_PLUGINS_PROFILER environment variable is deprecated and won't be supported in the future. Please "
          "use VX_PLUGIN_PROFILING_ENABLED instead.");
    }
  } else {
    auto on = env(kEnabledVar);
    cfg.enabled = on && *on == "true";
  }
  // The port and rates mean nothing with profiling off: not read, not warned about.
  if (!cfg.enabled) return cfg;
  if (auto old_port = env(kOldPortVar)) {
    logger.Warn(
        "Use of VX_PLUGINS_PROFILER_PORT environment variable is deprecated and won't be supported in the future. "
        "Please use VX_PLUGIN_PROFILING_PORT instead.");
    cfg.port = *old_port;
  } else if (auto port = env(kPortVar)) {
    cfg.port = *port;
  }
  cfg.block_rate = ReadRate(kBlockRateVar, env, logger);
  cfg.mutex_rate = ReadRate(kMutexRateVar, env, logger);
  return cfg;
}

struct ProfilingServer::Impl {
  httplib::Server server;
  std::thread thread;
  std::atomic<bool> listen_returned{false};
  int port = 0;
  std::mutex delta_mu;
  // Allocation totals per stack at the previous delta_heap request.
  std::map<std::vector<uintptr_t>, std::pair<int64_t, int64_t>> delta_base;  // guarded by delta_mu

  void CpuRoute(const httplib::Request& req, httplib::Response& res, double default_seconds) {
    auto sec = SecondsParam(req, default_seconds);
    if (!sec) return SendError(res, 400, sec.error().message());
    int64_t start = UnixNanos();
    auto samples = profiling::CollectCpuProfile(std::chrono::nanoseconds(static_cast<int64_t>(*sec * 1e9)));
    if (!samples) {
      return SendError(res, 500, fmt::format("Could not enable CPU profiling: {}", samples.error().message()));
    }
    SendProfile(res, profiling::EncodeProfile(profiling::CpuProfileHeader(start, UnixNanos() - start), *samples));
  }

  std::string DeltaHeap() {
    std::vector<StackSample> samples = profiling::HeapSamples();
    std::lock_guard lock(delta_mu);
    std::vector<StackSample> out;
    for (auto& s : samples) {
      auto& base = delta_base[s.pcs];
      int64_t objects = s.values[0], bytes = s.values[1];
      s.values[0] -= base.first;
      s.values[1] -= base.second;
      base = {objects, bytes};
      if (s.values[0] == 0 && s.values[1] == 0 && s.values[2] == 0 && s.values[3] == 0) continue;
      out.push_back(std::move(s));
    }
    return profiling::EncodeProfile(profiling::HeapProfileHeader(UnixNanos(), "inuse_space"), out);
  }

  void Routes() {
    server.Get("/debug/pprof",
               [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/debug/pprof/", 301); });
    server.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kIndexPage, "text/html; charset=utf-8");
    });
    server.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_content(CommandLine(), "text/plain; charset=utf-8");
    });
    server.Get("/debug/pprof/profile",
               [this](const httplib::Request& req, httplib::Response& res) { CpuRoute(req, res, 30); });
    // There is no execution tracer here; the trace path samples the CPU
    // like the profile path, over one second unless told otherwise.
    server.Get("/debug/pprof/trace",
               [this](const httplib::Request& req, httplib::Response& res) { CpuRoute(req, res, 1); });
    auto symbol = [](const httplib::Request& req, httplib::Response& res) {
      std::string words;
      if (req.method == "POST") {
        words = req.body;
      } else if (auto q = req.target.find('?'); q != std::string::npos) {
        // Clients may escape the plus signs of the raw query.
        words = httplib::detail::decode_url(req.target.substr(q + 1), false);
      }
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_content(SymbolAnswer(words), "text/plain; charset=utf-8");
    };
    server.Get("/debug/pprof/symbol", symbol);
    server.Post("/debug/pprof/symbol", symbol);
    server.Get("/debug/pprof/delta_heap",
               [this](const httplib::Request&, httplib::Response& res) { SendProfile(res, DeltaHeap()); });
    auto empty = [](const httplib::Request&, httplib::Response& res) { SendProfile(res, EmptyContentionProfile()); };
    server.Get("/debug/pprof/delta_block", empty);
    server.Get("/debug/pprof/delta_mutex", empty);
    server.Get("/debug/pprof/block", empty);
    server.Get("/debug/pprof/mutex", empty);
    server.Get("/debug/pprof/heap", [](const httplib::Request&, httplib::Response& res) {
      SendProfile(res, profiling::EncodeProfile(profiling::HeapProfileHeader(UnixNanos(), "inuse_space"),
                                                profiling::HeapSamples()));
    });
    server.Get("/debug/pprof/allocs", [](const httplib::Request&, httplib::Response& res) {
      SendProfile(res, profiling::EncodeProfile(profiling::HeapProfileHeader(UnixNanos(), "alloc_space"),
                                                profiling::HeapSamples()));
    });
    server.Get("/debug/pprof/.*",
               [](const httplib::Request&, httplib::Response& res) { SendError(res, 404, "Unknown profile"); });
  }
};

ProfilingServer::ProfilingServer() : impl_(std::make_unique<Impl>()) {
  // The library's default shares the port with any other socket that asks
  // for it; a taken port must be an error instead.
  impl_->server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  impl_->server.set_payload_max_length(1 << 20);
  impl_->Routes();
}

ProfilingServer::~ProfilingServer() { Stop(); }

Error ProfilingServer::Bind(const std::string& host, std::string_view port) {
  int number = 0;
  if (!port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc() || end != port.data() + port.size() || number < 0 || number > 65535)
      return Errorf("listen tcp :{}: unknown port", port);
  }
  errno = 0;
  if (number == 0) {
    int bound = impl_->server.bind_to_any_port(host);
    if (bound < 0) return Errorf("listen tcp :{}: bind: {}", port, std::strerror(errno != 0 ? errno : EINVAL));
    impl_->port = bound;
    return Error();
  }
  if (!impl_->server.bind_to_port(host, number)) {
    return Errorf("listen tcp :{}: bind: {}", port, std::strerror(errno != 0 ? errno : EADDRINUSE));
  }
  impl_->port = number;
  return Error();
}

int ProfilingServer::port() const { return impl_->port; }

void ProfilingServer::Start(std::function<void(const Error&)> on_exit) {
  impl_->thread = std::thread([this, on_exit = std::move(on_exit)] {
    bool clean = impl_->server.listen_after_bind();
    impl_->listen_returned.store(true);
    if (!clean && on_exit) on_exit(Error::New("profiling server stopped"));
  });
}

void ProfilingServer::Stop() {
  if (!impl_->thread.joinable()) return;
  // A stop before the loop runs would be lost and the join would wait
  // forever.
  while (!impl_->server.is_running() && !impl_->listen_returned.load()) std::this_thread::yield();
  impl_->server.stop();
  impl_->thread.join();
}

void SetupProfiling(std::string_view plugin_id) { SetupProfiling(plugin_id, ProcessEnv, log::Default()); }

void SetupProfiling(std::string_view plugin_id, const EnvLookup& env, const log::Logger& logger) {
  ProfilingConfig cfg = ReadProfilingConfig(plugin_id, env, logger);
  if (!cfg.enabled) return;
  logger.Info("Profiling enabled",
              {"port", cfg.port, "blockProfileRate", cfg.block_rate, "mutexProfileRate", cfg.mutex_rate});
  // Blocking and lock-contention events are not recorded (their profiles
  // are empty), so the rates have nothing to apply to; a negative
  // lock-contention rate would be ignored anyway.
  profiling::EnableHeapSampling();
  // Lives until the process ends, like the server thread.
  static auto* server = new ProfilingServer();
  if (Error err = server->Bind("0.0.0.0", cfg.port); !err.ok()) {
    logger.Error("Error Running profiler", {"error", err});
    return;
  }
  log::Logger copy = logger;
  server->Start([copy](const Error& err) { copy.Error("Error Running profiler", {"error", err}); });
}

}  // namespace vbq::plugin
