#include "plugin/handshake.h"

#include <fcntl.h>
#include <grp.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "base/files.h"
#include "base/guard.h"
#include "base/logger.h"
#include "base/strings.h"
#include "plugin/auto_tls.h"
#include "plugin/companion.h"
#include "plugin/grpc_metrics.h"
#include "plugin/multiplex.h"
#include "plugin/host_watch.h"
#include "plugin/stdio.h"
#include "plugin/tracing.h"

namespace vbq::plugin {

namespace {

constexpr int kDefaultMaxReceive = 16 * 1024 * 1024;
constexpr int kProtocolVersion = 2;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The failure of a start that the host reads as text on the standard error.
Error Die(std::string_view message) {
  WriteAll(2, message);
  return MakeError<ExitStatus>(1, std::string(message), true);
}

// A start failure already logged.
Error InitFailed(std::string_view what) { return MakeError<ExitStatus>(1, std::string(what)); }

// A free socket path: a file "plugin<digits>" is created exclusively (so
// nobody else holds the name), closed and removed, and the socket takes it.
Result<std::string> SocketPath() {
  std::string dir = Env("PLUGIN_UNIX_SOCKET_DIR");
  if (dir.empty()) dir = Env("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  std::random_device rd;
  std::mt19937_64 rng((static_cast<uint64_t>(rd()) << 32) ^ rd());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = dir + "/plugin" + std::to_string(rng() % 10'000'000'000ULL);
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Failf("open {}: {}", path, std::strerror(errno));
    }
    ::close(fd);
    if (::unlink(path.c_str()) != 0) return Failf("remove {}: {}", path, std::strerror(errno));
    return path;
  }
  return Fail(Error::New("could not find a free socket name"));
}

Result<gid_t> GroupId(const std::string& group) {
  gid_t gid = 0;
  if (TryParseInt(group, &gid)) return gid;
  struct group grp {};
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  int rc = ::getgrnam_r(group.c_str(), &grp, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr) {
    Error cause = Error::New(rc != 0 ? std::strerror(rc) : "group: unknown group " + group);
    return Failf("failed to find gid from {}: {}", Quote(group), cause);
  }
  return found->gr_gid;
}

// SIGINT is ignored (the host forwards terminal interrupts to its whole
// process group and stops us through Shutdown); a watcher logs each one.
std::atomic<int> g_interrupts{0};
int g_interrupt_pipe[2] = {-1, -1};

void OnInterrupt(int) {
  g_interrupts.fetch_add(1, std::memory_order_relaxed);
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(g_interrupt_pipe[1], &b, 1);
}

void WatchInterrupts(const log::Logger& logger) {
  if (::pipe2(g_interrupt_pipe, O_CLOEXEC) != 0) return;
  std::thread([logger] {
    RunRestarting("the interrupt watcher", [&] {
      char b;
      for (;;) {
        ssize_t n = ::read(g_interrupt_pipe[0], &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        logger.Trace("plugin received interrupt signal, ignoring", {"count", g_interrupts.load()});
      }
    });
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
}

// Stops the server when the host asks; Shutdown must not run inside the
// handler that asked, since it waits for every call to end. Thread-safe:
// Request may be called from any thread, concurrently with Wait.
class ShutdownSignal {
 public:
  void Request() {
    {
      std::lock_guard lock(mu_);
      requested_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return requested_; });
  }

 private:
  std::mutex mu_;               // guards requested_
  std::condition_variable cv_;  // signalled when requested_ is set
  bool requested_ = false;
};

// The gRPC server's own socket under multiplexing, in a fresh directory of
// mode 0700 beside the host's socket, so that only the relay reaches it.
struct PrivateSocket {
  PrivateSocket() = default;
  PrivateSocket(const PrivateSocket&) = delete;
  PrivateSocket& operator=(const PrivateSocket&) = delete;
  ~PrivateSocket() {
    if (path.empty()) return;
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
  }
  Error Create(const std::string& host_socket) {
    std::string tmpl = host_socket.substr(0, host_socket.rfind('/') + 1) + "plugin-grpc-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return Errorf("mkdtemp {}: {}", tmpl, std::strerror(errno));
    dir = tmpl;
    path = dir + "/grpc";
    return {};
  }
  std::string dir;
  std::string path;
};

Result<std::unique_ptr<mux::Multiplexer>> StartMultiplexer(const std::string& host_socket,
                                                           const std::string& grpc_socket,
                                                           const log::Logger& logger) {
  mux::Limits limits;
  // Test hook: a short keep-alive, so that a silent host is noticed quickly.
  if (int ms = 0; TryParseInt(Env("VBQ_TEST_MUX_KEEPALIVE_MS"), &ms) && ms > 0) {
    limits.keepalive_interval = limits.keepalive_timeout = std::chrono::milliseconds(ms);
  }
  auto fd = mux::ListenUnix(host_socket);
  if (!fd) return Fail(fd.error());
  auto m = mux::Multiplexer::Start(*fd, grpc_socket, limits, logger);
  if (!m) ::unlink(host_socket.c_str());  // the descriptor went with the failed start
  return m;
}

}  // namespace

void ApplyDefaultServerOptions(grpc::ServerBuilder& builder, const GRPCSettings& options) {
  if (options.max_send_msg_size > 0) builder.SetMaxSendMessageSize(options.max_send_msg_size);
  builder.SetMaxReceiveMessageSize(options.max_receive_msg_size > 0 ? options.max_receive_msg_size
                                                                    : kDefaultMaxReceive);
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(NewServerTracingInterceptorFactory());
  interceptors.push_back(NewServerMetricsInterceptorFactory());
  builder.experimental().SetInterceptorCreators(std::move(interceptors));
}

std::vector<int> ParseHostVersions(const std::string& env, std::vector<std::string>* invalid) {
  std::vector<int> versions;
  if (env.empty()) return versions;
  size_t start = 0;
  for (;;) {
    size_t comma = env.find(',', start);
    std::string entry = env.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    int v = 0;
    auto [ptr, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), v);
    if (ec == std::errc() && ptr == entry.data() + entry.size() && !entry.empty()) {
      versions.push_back(v);
    } else if (invalid != nullptr) {
      invalid->push_back(entry);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return versions;
}

int NegotiateVersion(std::vector<int> host, std::vector<int> ours) {
  std::sort(host.begin(), host.end());
  std::sort(ours.begin(), ours.end());
  for (int v : ours) {
    if (std::binary_search(host.begin(), host.end(), v)) return v;
  }
  return ours.empty() ? 0 : ours.back();
}

Error ServeHandshake(const HandshakeConfig& config, std::vector<ServiceSet> sets, const GRPCSettings& options) {
  // 1. The magic cookie tells us the host started us.
  if (config.cookie_key.empty() || config.cookie_value.empty()) {
    return Die(
        "Misconfigured ServeConfig given to serve this plugin: no magic cookie\n"
        "key or value was set. Please notify the plugin author and report\n"
        "this as a bug.\n");
  }
  if (Env(config.cookie_key.c_str()) != config.cookie_value) {
    return Die(
        "This binary is a plugin. These are not meant to be executed directly.\n"
        "Please execute the program that consumes these plugins, which will\n"
        "load any plugins automatically\n");
  }

  // 2. Version negotiation.
  std::vector<std::string> invalid;
  std::vector<int> host_versions = ParseHostVersions(Env("PLUGIN_PROTOCOL_VERSIONS"), &invalid);
  for (const std::string& entry : invalid) WriteAll(2, "server sent invalid plugin version " + Quote(entry));
  int version = NegotiateVersion(host_versions, {kProtocolVersion});

  // 3. The handshake layer logs at trace level.
  log::Logger logger(log::DefaultSink(), log::Level::kTrace);

  // 4. Listener address.
  auto path = SocketPath();
  if (!path) {
    logger.Error("plugin init error", {"error", path.error()});
    return InitFailed("plugin init error");
  }
  std::optional<gid_t> socket_group;
  if (std::string group = Env("PLUGIN_UNIX_SOCKET_GROUP"); !group.empty()) {
    auto gid = GroupId(group);
    if (!gid) {
      logger.Error("plugin init error", {"error", gid.error()});
      return InitFailed("plugin init error");
    }
    socket_group = *gid;
  }

  // 5. Automatic mutual TLS.
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  std::string cert_field;
  if (std::string host_cert = Env("PLUGIN_CLIENT_CERT"); !host_cert.empty()) {
    logger.Debug("configuring server automatic mTLS");
    auto server_cert = GenerateServerCertificate();
    if (!server_cert) {
      logger.Error("failed to generate server certificate", {"error", server_cert.error()});
      return MakeError<ExitStatus>(1, "failed to generate server certificate", true);
    }
    std::string pool = host_cert;
    if (!ParsesAsCertificates(host_cert)) {
      logger.Error("client cert provided but failed to parse", {"cert", host_cert});
      // An empty pool: no client can present a certificate signed by our
      // fresh key, so every client is refused.
      pool = server_cert->cert_pem;
    }
    grpc::SslServerCredentialsOptions ssl(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_root_certs = pool;
    ssl.pem_key_cert_pairs.push_back({server_cert->key_pem, server_cert->cert_pem});
    creds = grpc::SslServerCredentials(ssl);
    cert_field = Base64RawStd(server_cert->cert_der);
  }

  // 6. Pipes for the standard streams.
  StdioRedirect stdio;
  if (Error e = stdio.CreatePipes(); !e.ok()) return Die("Error preparing plugin: " + e.str() + "\n");

  // 7. Multiplexing: the host runs its connections over streams of one
  // session on our socket, and each stream is relayed to the gRPC server,
  // which then listens on a socket in a directory only we can enter.
  std::string multiplex = Env("PLUGIN_MULTIPLEX_GRPC");
  auto multiplex_on = ParseBool(multiplex);
  PrivateSocket grpc_socket;
  if (multiplex_on && *multiplex_on) {
    if (Error e = grpc_socket.Create(*path); !e.ok()) {
      logger.Error("plugin init error", {"error", e});
      return InitFailed("plugin init error");
    }
  }
  const std::string grpc_path = grpc_socket.path.empty() ? *path : grpc_socket.path;

  // 8. The gRPC server.
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  ApplyDefaultServerOptions(builder, options);
  builder.AddListeningPort("unix:" + grpc_path, creds);

  ShutdownSignal shutdown;
  HealthService health;
  ControllerService controller([&shutdown] { shutdown.Request(); });
  BrokerService broker;
  StdioService stdio_service(stdio);
  builder.RegisterService(&health);
  builder.RegisterService(&broker);
  builder.RegisterService(&controller);
  builder.RegisterService(&stdio_service);
  for (ServiceSet& set : sets) builder.RegisterService(set.service.get());

  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    logger.Error("plugin init error", {"error", "failed to listen on unix socket " + grpc_path});
    ::unlink(grpc_path.c_str());
    return InitFailed("plugin init error");
  }
  std::unique_ptr<mux::Multiplexer> multiplexer;
  if (!grpc_socket.path.empty()) {
    auto started = StartMultiplexer(*path, grpc_socket.path, logger);
    if (!started) {
      logger.Error("plugin init error", {"error", started.error()});
      server->Shutdown(std::chrono::system_clock::now());
      return InitFailed("plugin init error");
    }
    multiplexer = std::move(*started);
  }
  if (socket_group) {
    if (::chown(path->c_str(), static_cast<uid_t>(-1), *socket_group) != 0 || ::chmod(path->c_str(), 0660) != 0) {
      logger.Error("plugin init error", {"error", fmt::format("socket permissions: {}", std::strerror(errno))});
      if (multiplexer) multiplexer->Stop();
      server->Shutdown(std::chrono::system_clock::now());
      ::unlink(path->c_str());
      return InitFailed("plugin init error");
    }
  }

  // 9, 10. Announce where we listen; the host waits for this line.
  logger.Debug("plugin address", {"network", "unix", "address", *path});
  std::string line = fmt::format("{}|{}|unix|{}|grpc|{}", config.core_version, version, *path, cert_field);
  if (!multiplex.empty()) line += "|true";
  line += "\n";
  WriteAll(1, line);

  // 11, 12.
  WatchInterrupts(logger);
  if (Error e = stdio.Redirect(); !e.ok()) logger.Error("plugin init error", {"error", e});
  if (std::string echo = Env("VBQ_TEST_STDIO_ECHO"); !echo.empty()) {
    // Test hook: proves that writes after the handshake reach the host.
    WriteAll(1, echo);
    WriteAll(2, echo);
  }

  // 13. Serve until the host calls Shutdown or is gone; then stop at once.
  auto host_gone = OnHostGone([&shutdown] { shutdown.Request(); });
  shutdown.Wait();
  server->Shutdown(std::chrono::system_clock::now());
  server->Wait();
  if (multiplexer) multiplexer->Stop();
  ::unlink(path->c_str());
  return {};
}

}  // namespace vbq::plugin
