#include "plugin/standalone.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/strings.h"
#include "plugin/handshake.h"
#include "plugin/host_watch.h"
#include "plugin/plain_log.h"
#include "plugin/protocol_services.h"
#include "plugin/stale_copies.h"

namespace vbq::plugin {

namespace {

// The record files end in a line feed, or were written by hand.
std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

namespace fs = std::filesystem;

constexpr size_t kMaxManifestBytes = 1 << 20;
constexpr size_t kMaxRecordBytes = 4096;
constexpr auto kLocatorInterval = std::chrono::seconds(10);

// Whether path is a "plugin.json" whose "id" is plugin_id. Files that
// cannot be read or parsed are reported and passed over.
bool IsManifestFor(const fs::path& path, std::string_view plugin_id) {
  auto text = ReadSmallFile(path.string(), kMaxManifestBytes);
  if (!text) {
    LogPlain("findPluginDir error: " + text.error().str());
    return false;
  }
  auto doc = json::Parse(*text);
  if (!doc) {
    LogPlain(fmt::format("findPluginDir error: {}: {}", path.string(), doc.error().str()));
    return false;
  }
  if (!doc->is_object()) return false;
  const json::Json* id = json::Find(*doc, "id");
  return id != nullptr && id->is_string() && !id->get_ref<const std::string&>().empty() &&
         id->get_ref<const std::string&>() == plugin_id;
}

// Depth first, entries in byte order of their names; true when found.
bool WalkForManifest(const fs::path& dir, std::string_view plugin_id, std::string* found) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    LogPlain(fmt::format("findPluginDir error: open {}: {}", dir.string(), ec.message()));
    return false;
  }
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  if (ec) LogPlain(fmt::format("findPluginDir error: read {}: {}", dir.string(), ec.message()));
  std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const fs::directory_entry& e : entries) {
    // Symbolic links are not followed into directories: no loops.
    fs::file_status st = e.symlink_status(ec);
    if (ec) continue;
    if (fs::is_directory(st)) {
      if (WalkForManifest(e.path(), plugin_id, found)) return true;
      continue;
    }
    if (e.path().filename() == "plugin.json" && IsManifestFor(e.path(), plugin_id)) {
      *found = dir.string();
      return true;
    }
  }
  return false;
}

// A TCP port free on loopback just now.
Result<int> FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("socket: {}", std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(fd);
    return Failf("listen tcp 127.0.0.1:0: {}", std::strerror(e));
  }
  ::close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

// Written only by us and readable only by us; an existing file keeps no
// wider mode, and a symbolic link in its place is refused.
Error WritePrivateFile(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("open {}: {}", path, std::strerror(errno));
  Error err;
  if (::fchmod(fd, 0600) != 0) err = Errorf("chmod {}: {}", path, std::strerror(errno));
  while (err.ok() && !text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Errorf("write {}: {}", path, std::strerror(errno));
      break;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0 && err.ok()) err = Errorf("close {}: {}", path, std::strerror(errno));
  return err;
}

void RemoveRecord(const std::string& path, std::string_view failure_message) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    log::Default().Error(failure_message, {"error", fmt::format("remove {}: {}", path, std::strerror(errno))});
  }
}

// SIGINT and SIGTERM while the standalone server runs: the handler only
// wakes the waiting thread, which stops the server and cleans up. The
// previous dispositions come back on destruction.
class StopSignals {
 public:
  StopSignals() {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
    write_fd_.store(pipe_[1]);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
  }
  ~StopSignals() {
    if (pipe_[0] < 0) return;
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    write_fd_.store(-1);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  bool ok() const { return pipe_[0] >= 0; }

  // Blocks until one of the signals has arrived.
  void Wait() const {
    char b = 0;
    for (;;) {
      ssize_t n = ::read(pipe_[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      return;
    }
  }

 private:
  static void OnSignal(int) {
    int saved = errno;
    char b = 1;
    if (int fd = write_fd_.load(); fd >= 0) {
      [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
    }
    errno = saved;
  }

  static inline std::atomic<int> write_fd_{-1};
  int pipe_[2] = {-1, -1};
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

std::string LocalTime(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

Result<std::string> WorkingDir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return Failf("getwd: {}", ec.message());
  return cwd.string();
}

}  // namespace

std::string StandaloneAddressVariable(std::string_view plugin_id) {
  std::string name = "VX_PLUGIN_GRPC_ADDRESS_";
  for (char c : plugin_id) name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

Result<std::string> FindPluginDir(const std::string& cwd, std::string_view plugin_id) {
  fs::path dir = fs::path(cwd).lexically_normal();
  if (!dir.has_filename()) dir = dir.parent_path();  // a trailing "/"
  if (dir.filename() == "pkg") dir = dir.parent_path();
  std::error_code ec;
  if (fs::is_directory(dir / "dist", ec)) dir /= "dist";
  std::string found;
  if (!plugin_id.empty() && WalkForManifest(dir, plugin_id, &found)) return found;
  return Failf("plugin directory not found for plugin ID: {}", plugin_id);
}

Result<std::string> ExecutableDir(std::string_view program, const std::string& cwd) {
  if (program.empty()) return Failf("cannot find executable path");
  fs::path exe;
  if (program.front() == '/') {
    exe = program;
  } else if (program.find('/') != std::string_view::npos) {
    if (program.starts_with("./")) program.remove_prefix(2);
    exe = fs::path(cwd) / program;
  } else {
    std::error_code ec;
    exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Failf("cannot find executable path");
  }
  return exe.lexically_normal().parent_path().string();
}

std::string ListenAddress(const std::string& address) {
  return address.starts_with(':') ? "localhost" + address : address;
}

std::optional<ServerMode> CheckServerMode(std::string_view plugin_id) {
  auto cwd = WorkingDir();
  if (!cwd) {
    LogPlain("Error: " + cwd.error().str());
    return std::nullopt;
  }
  auto dir = FindPluginDir(*cwd, plugin_id);
  if (!dir) {
    LogPlain("Error: " + dir.error().str());
    return std::nullopt;
  }
  ServerMode mode{.address = "", .dir = *dir};
  if (const char* override_address = std::getenv(StandaloneAddressVariable(plugin_id).c_str())) {
    // Set but empty is passed on: serving then refuses it.
    mode.address = override_address;
    return mode;
  }
  auto port = FreePort();
  if (!port) {
    LogPlain(fmt::format("Error: get free port: {}", port.error().str()));
    return std::nullopt;
  }
  mode.address = fmt::format(":{}", *port);
  return mode;
}

std::optional<ClientMode> CheckClientMode(std::string_view plugin_id, std::string_view program) {
  auto cwd = WorkingDir();
  Result<std::string> dir = cwd ? ExecutableDir(program, *cwd) : Fail(cwd.error());
  if (!dir) {
    LogPlain("Error: " + dir.error().str());
    return std::nullopt;
  }

  ClientMode mode;
  if (const char* override_address = std::getenv(StandaloneAddressVariable(plugin_id).c_str())) {
    if (*override_address == '\0') {
      LogPlain("Error: address is empty");
      return std::nullopt;
    }
    mode.address = override_address;
  } else {
    bool missing = false;
    // Only a file of our own making counts: a link would hand the host
    // whatever it points at.
    auto text = ReadSmallFile(*dir + "/standalone.txt", kMaxRecordBytes, &missing, /*follow_links=*/false);
    if (!text) {
      // No record is the ordinary case: no standalone server was started.
      if (!missing) LogPlain(fmt::format("Error: read standalone file: {}", text.error().str()));
      return std::nullopt;
    }
    mode.address = TrimSpace(*text);
    if (mode.address.empty()) return std::nullopt;
  }

  bool missing = false;
  auto pid_text = ReadSmallFile(*dir + "/pid.txt", kMaxRecordBytes, &missing, /*follow_links=*/false);
  if (!pid_text && !missing) {
    LogPlain(fmt::format("Error: read pid file: {}", pid_text.error().str()));
    return std::nullopt;
  }
  std::string pid_field = pid_text ? TrimSpace(*pid_text) : "";
  if (pid_field.empty()) return mode;
  auto pid = ParseInt<pid_t>(pid_field);
  if (!pid) {
    LogPlain(fmt::format("Error: could not parse pid: {}", pid.error().str()));
    return std::nullopt;
  }
  // Zero and negative ids would probe process groups, not one server. A
  // process of another user exists (EPERM) even though we may not signal it.
  if (*pid <= 0 || (::kill(*pid, 0) != 0 && errno != EPERM)) {
    LogPlain("Error: standalone server is not running");
    return std::nullopt;
  }
  mode.pid = *pid;
  return mode;
}

Error GracefulStandaloneServe(const std::string& address, const std::string& dir, const ServeOpts& opts) {
  if (address.empty()) return Errorf("standalone address must be specified");
  if (dir.empty()) return Errorf("directory must be specified");

  // From here a stop signal is held until serving can act on it, so the
  // files never outlive the process.
  StopSignals signals;
  if (!signals.ok()) return Errorf("standalone signals: {}", std::strerror(errno));

  log::Default().Info("Creating standalone address and pid files", {"dir", dir});
  const std::string address_file = dir + "/standalone.txt";
  const std::string pid_file = dir + "/pid.txt";
  if (Error e = WritePrivateFile(address_file, address); !e.ok()) {
    return Errorf("create standalone address file: {}", e);
  }
  // Runs on every return from here, also when the pid file fails: an
  // address file alone would send the host to a server that never ran.
  struct Cleanup {
    const std::string& address_file;
    const std::string& pid_file;
    const std::string& dir;
    ~Cleanup() {
      log::Default().Info("Cleaning up standalone address and pid files");
      RemoveRecord(address_file, "Error while cleaning up standalone address file");
      RemoveRecord(pid_file, "Error while cleaning up standalone pid file");
      KillStaleCopies(dir);
    }
  } cleanup{address_file, pid_file, dir};
  if (Error e = WritePrivateFile(pid_file, std::to_string(::getpid())); !e.ok()) {
    return Errorf("create standalone pid file: {}", e);
  }

  KillStaleCopies(dir);

  std::vector<ServiceSet> sets = ServiceSetsFor(opts.handlers);
  std::vector<std::string> capabilities;
  grpc::ServerBuilder builder;
  ApplyDefaultServerOptions(builder, opts.grpc_settings);
  // A port still held by another process must fail here, not be shared.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int port = 0;
  builder.AddListeningPort(ListenAddress(address), grpc::InsecureServerCredentials(), &port);
  for (ServiceSet& set : sets) {
    builder.RegisterService(set.service.get());
    capabilities.push_back(set.name == "resource" ? "resources" : set.name);
  }
  log::Default().Debug("Standalone plugin server", {"capabilities", capabilities});

  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    return Errorf("listen tcp {}: the address is in use or not a local address", ListenAddress(address));
  }

  signals.Wait();
  server->Shutdown(std::chrono::system_clock::now());
  server->Wait();
  log::Default().Debug("Plugin server exited");
  return {};
}

void RunDummyLocator(const std::string& address) {
  WriteAll(1, fmt::format("1|2|tcp|{}|grpc\n", address));
  while (!WaitHostGone(kLocatorInterval)) {
    WriteAll(1, fmt::format("[{}] using address: {}\n", LocalTime("%Y-%m-%d %H:%M:%S"), address));
  }
}

}  // namespace vbq::plugin
