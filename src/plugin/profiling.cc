#include "plugin/profiling.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "plugin/profiling_conn.h"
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
constexpr std::string_view kAddressVar = "VBQ_PROFILING_ADDRESS";

// Where the endpoint listens unless told otherwise: it is unauthenticated
// and reads the process's memory, so other machines must not reach it.
const std::vector<std::string> kLoopback = {"127.0.0.1", "::1"};

// Connections served at once and waiting for a worker; more wait in the
// kernel's accept queue, holding none of our descriptors.
constexpr size_t kWorkers = 4;
constexpr size_t kWaiting = 4;
// A connection idle this long between requests, or silent this long
// within one, is closed.
constexpr time_t kKeepAliveSeconds = 2;
constexpr time_t kIOTimeoutSeconds = 5;
// The largest request body (symbol lookups), whatever its encoding, and
// all one request may send.
constexpr size_t kMaxBody = 1 << 20;
constexpr uint64_t kMaxRequestBytes = kMaxBody + (64 << 10);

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

// "host:port", IPv6 hosts in brackets.
std::string HostPort(const std::string& host, std::string_view port) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Whether the client has closed its end (or the connection failed): a
// request still waiting for its answer sends nothing more.
bool ClientGone(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
  char b;
  return (p.revents & POLLIN) != 0 && ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// One connection from its acceptance until it is closed.
struct Conn {
  int fd = -1;                    // our own duplicate: the socket cannot be replaced under it
  std::atomic<uint64_t> base{0};  // bytes received when its current request began
  std::atomic<bool> cut{false};
};
// The connection the calling worker serves.
thread_local Conn* t_conn = nullptr;

// The socket the accepting thread has just handed over: connected, on our
// port and family, and not one of those already tracked (by inode, since
// numbers are reused).
int NewConnection(int port, int family, const std::set<ino_t>& known) {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int found = -1;
  while (const dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == ::dirfd(d)) continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) || known.contains(st.st_ino)) continue;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_len = sizeof local;
    socklen_t peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      continue;
    }
    if (family != AF_UNSPEC && local.ss_family != family) continue;
    int local_port = local.ss_family == AF_INET    ? ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port)
                     : local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                                   : -1;
    if (local_port != port) continue;
    found = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    break;
  }
  ::closedir(d);
  return found;
}

ino_t Inode(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// A fixed number of workers and a short queue. When both are full the
// accepting thread waits: the connections behind it stay in the kernel's
// queue instead of taking descriptors and threads of the plugin. A watcher
// cuts a connection that sends more than one request may hold (the library
// keeps a request line or header of any length in memory).
class BoundedPool final : public httplib::TaskQueue {
 public:
  BoundedPool(const std::atomic<bool>& stopping, int port, int family)
      : stopping_(stopping), port_(port), family_(family) {
    for (size_t i = 0; i < kWorkers; ++i) threads_.emplace_back([this] { Work(); });
    watcher_ = std::thread([this] { Watch(); });
  }
  ~BoundedPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mu_);
    // Waits for room; a server being stopped takes the connection anyway,
    // so that the accepting thread can see the stop.
    while (jobs_.size() >= kWaiting && !stopping_.load()) room_.wait_for(lock, std::chrono::milliseconds(100));
    auto conn = std::make_shared<Conn>();
    std::set<ino_t> known;
    for (const auto& c : conns_) known.insert(Inode(c->fd));
    conn->fd = NewConnection(port_, family_, known);
    if (conn->fd >= 0) conns_.insert(conn);
    jobs_.push_back({std::move(fn), std::move(conn)});
    work_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      done_ = true;
    }
    work_.notify_all();
    watch_.notify_all();
    for (auto& t : threads_) t.join();
    watcher_.join();
  }

 private:
  struct Job {
    std::function<void()> fn;
    std::shared_ptr<Conn> conn;
  };

  void Work() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        work_.wait(lock, [&] { return done_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      room_.notify_one();
      t_conn = job.conn.get();
      // A fault serving one connection must not end the process.
      try {
        job.fn();
      } catch (...) {
      }
      t_conn = nullptr;
      std::lock_guard lock(mu_);
      conns_.erase(job.conn);
      if (job.conn->fd >= 0) ::close(job.conn->fd);
    }
  }

  void Watch() {
    std::unique_lock lock(mu_);
    while (!done_) {
      watch_.wait_for(lock, std::chrono::milliseconds(5));
      for (const auto& c : conns_) {
        auto got = profiling::BytesReceived(c->fd);
        if (got && *got - c->base.load() > kMaxRequestBytes && !c->cut.exchange(true)) {
          ::shutdown(c->fd, SHUT_RDWR);
        }
      }
    }
  }

  const std::atomic<bool>& stopping_;
  const int port_;
  const int family_;
  std::mutex mu_;  // guards jobs_, conns_, done_
  std::condition_variable work_;
  std::condition_variable room_;
  std::condition_variable watch_;  // wakes the watcher to stop
  std::deque<Job> jobs_;
  std::set<std::shared_ptr<Conn>> conns_;  // accepted and not yet closed
  bool done_ = false;
  std::vector<std::thread> threads_;
  std::thread watcher_;
};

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
  auto address = env(kAddressVar);
  cfg.hosts = address && !address->empty() ? std::vector<std::string>{*address} : kLoopback;
  return cfg;
}

struct ProfilingServer::Impl {
  httplib::Server server;
  std::thread thread;
  std::atomic<bool> listen_returned{false};
  std::atomic<bool> stopping{false};
  int port = 0;
  int family = AF_UNSPEC;  // of the bound address, when known
  std::mutex delta_mu;
  // Allocation totals per stack at the previous delta_heap request.
  std::map<std::vector<uintptr_t>, std::pair<int64_t, int64_t>> delta_base;  // guarded by delta_mu

  void CpuRoute(const httplib::Request& req, httplib::Response& res, double default_seconds) {
    auto sec = SecondsParam(req, default_seconds);
    if (!sec) return SendError(res, 400, sec.error().message());
    int64_t start = UnixNanos();
    // A client that goes away ends the profile: an abandoned long one
    // would hold the process's only profiling timer.
    const int fd = t_conn != nullptr ? t_conn->fd : -1;
    bool gone = false;
    auto samples = profiling::CollectCpuProfile(std::chrono::nanoseconds(static_cast<int64_t>(*sec * 1e9)),
                                                [&] { return gone = ClientGone(fd); });
    if (gone) {
      res.status = 499;
      res.set_header("Connection", "close");
      return;
    }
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
    server.Get("/debug/pprof/symbol", [](const httplib::Request& req, httplib::Response& res) {
      std::string words;
      if (auto q = req.target.find('?'); q != std::string::npos) {
        // Clients may escape the plus signs of the raw query.
        words = httplib::detail::decode_url(req.target.substr(q + 1), false);
      }
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_content(SymbolAnswer(words), "text/plain; charset=utf-8");
    });
    // The body is read here, piece by piece, so that its limit holds for
    // every transfer encoding (the library's own limit skips chunked ones).
    server.Post("/debug/pprof/symbol",
                [](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                  // An announced length over the limit is refused unread
                  // (the library would read it to its end to skip it).
                  if (req.get_header_value<uint64_t>("Content-Length") > kMaxBody) {
                    res.set_header("Connection", "close");
                    return SendError(res, 413, fmt::format("request body larger than {} bytes", kMaxBody));
                  }
                  std::string words;
                  bool read = reader([&](const char* data, size_t len) {
                    if (words.size() + len > kMaxBody) return false;
                    words.append(data, len);
                    return true;
                  });
                  if (!read) {
                    res.set_header("Connection", "close");
                    return SendError(res, 413, fmt::format("request body larger than {} bytes", kMaxBody));
                  }
                  res.set_header("X-Content-Type-Options", "nosniff");
                  res.set_content(SymbolAnswer(words), "text/plain; charset=utf-8");
                });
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
  impl_->server.set_payload_max_length(kMaxBody);
  impl_->server.new_task_queue = [impl = impl_.get()] {
    return new BoundedPool(impl->stopping, impl->port, impl->family);
  };
  impl_->server.set_keep_alive_timeout(kKeepAliveSeconds);
  impl_->server.set_read_timeout(kIOTimeoutSeconds, 0);
  impl_->server.set_write_timeout(kIOTimeoutSeconds, 0);
  // Only reads and the symbol lookup: a request with a body anywhere else
  // is refused before the library reads that body.
  impl_->server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    // A new request: what it may send is counted from here.
    if (t_conn != nullptr) t_conn->base = profiling::BytesReceived(t_conn->fd).value_or(0);
    if (req.method == "GET" || req.method == "HEAD" || (req.method == "POST" && req.path == "/debug/pprof/symbol")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    res.set_header("Connection", "close");
    SendError(res, 405, "method not allowed");
    return httplib::Server::HandlerResponse::Handled;
  });
  impl_->server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    SendError(res, 500, "internal error");
  });
  impl_->Routes();
}

ProfilingServer::~ProfilingServer() { Stop(); }

Error ProfilingServer::Bind(const std::string& host, std::string_view port) {
  int number = 0;
  if (!port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc() || end != port.data() + port.size() || number < 0 || number > 65535)
      return Errorf("listen tcp {}: unknown port", HostPort(host, port));
  }
  in6_addr v6{};
  in_addr v4{};
  impl_->family = inet_pton(AF_INET6, host.c_str(), &v6) == 1  ? AF_INET6
                  : inet_pton(AF_INET, host.c_str(), &v4) == 1 ? AF_INET
                                                               : AF_UNSPEC;
  errno = 0;
  if (number == 0) {
    int bound = impl_->server.bind_to_any_port(host);
    if (bound < 0) {
      return Errorf("listen tcp {}: bind: {}", HostPort(host, port), std::strerror(errno != 0 ? errno : EINVAL));
    }
    impl_->port = bound;
    return Error();
  }
  if (!impl_->server.bind_to_port(host, number)) {
    return Errorf("listen tcp {}: bind: {}", HostPort(host, port), std::strerror(errno != 0 ? errno : EADDRINUSE));
  }
  impl_->port = number;
  return Error();
}

int ProfilingServer::port() const { return impl_->port; }

void ProfilingServer::Start(std::function<void(const Error&)> on_exit) {
  impl_->thread = std::thread([this, on_exit = std::move(on_exit)] {
    bool clean = false;
    try {
      clean = impl_->server.listen_after_bind();
    } catch (...) {
      // The endpoint stops; the plugin serves on.
    }
    impl_->listen_returned.store(true);
    if (!clean && on_exit) on_exit(Error::New("profiling server stopped"));
  });
}

void ProfilingServer::Stop() {
  if (!impl_->thread.joinable()) return;
  // A stop before the loop runs would be lost and the join would wait
  // forever.
  while (!impl_->server.is_running() && !impl_->listen_returned.load()) std::this_thread::yield();
  impl_->stopping.store(true);
  impl_->server.stop();
  impl_->thread.join();
}

void SetupProfiling(std::string_view plugin_id) { SetupProfiling(plugin_id, ProcessEnv, log::Default()); }

void SetupProfiling(std::string_view plugin_id, const EnvLookup& env, const log::Logger& logger) {
  ProfilingConfig cfg = ReadProfilingConfig(plugin_id, env, logger);
  if (!cfg.enabled) return;
  std::vector<std::string> listen;
  for (const std::string& host : cfg.hosts) listen.push_back(HostPort(host, cfg.port));
  logger.Info("Profiling enabled", {"port", cfg.port, "blockProfileRate", cfg.block_rate, "mutexProfileRate",
                                    cfg.mutex_rate, "addresses", listen});
  for (const std::string& host : cfg.hosts) {
    if (!IsLoopback(host)) {
      logger.Warn(
          "The profiling endpoint is reachable from other machines: it has no authentication and reads "
          "the process's memory",
          {"address", HostPort(host, cfg.port)});
    }
  }
  // Blocking and lock-contention events are not recorded (their profiles
  // are empty), so the rates have nothing to apply to; a negative
  // lock-contention rate would be ignored anyway.
  profiling::EnableHeapSampling();
  for (const std::string& host : cfg.hosts) {
    // Lives until the process ends, like the server thread.
    auto* server = new ProfilingServer();
    if (Error err = server->Bind(host, cfg.port); !err.ok()) {
      // A machine without IPv6 has no "::1": the IPv4 loopback serves.
      const std::string text = err.str();
      if (cfg.hosts == kLoopback && host == "::1" &&
          (text.ends_with(std::strerror(EADDRNOTAVAIL)) || text.ends_with(std::strerror(EAFNOSUPPORT)))) {
        logger.Debug("Profiling not on the IPv6 loopback", {"error", err});
      } else {
        logger.Error("Error Running profiler", {"error", err});
      }
      delete server;
      continue;
    }
    log::Logger copy = logger;
    server->Start([copy](const Error& err) { copy.Error("Error Running profiler", {"error", err}); });
  }
}

}  // namespace vbq::plugin
