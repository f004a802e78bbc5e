// The profiling endpoint: switched on by environment variables at start,
// an HTTP server that serves CPU, heap and allocation profiles in the pprof
// format, plus the command line and symbol lookup. It exposes internals of
// the process to anyone who can reach the port, so it listens on the
// loopback addresses unless VBQ_PROFILING_ADDRESS names another, serves a
// few connections at a time with short time-outs, and caps request bodies.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/logger.h"

namespace vbq::plugin {

struct ProfilingConfig {
  bool enabled = false;
  std::string port = "6060";
  int64_t block_rate = 0;
  int64_t mutex_rate = 0;
  // Where to listen: VBQ_PROFILING_ADDRESS, else 127.0.0.1 and ::1.
  std::vector<std::string> hosts;
};

// Looks an environment variable up; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
std::optional<std::string> ProcessEnv(std::string_view name);

// Reads the profiling variables, logging the deprecation warnings and the
// rates that are not integers.
ProfilingConfig ReadProfilingConfig(std::string_view plugin_id, const EnvLookup& env, const log::Logger& logger);

// Decides, logs "Profiling enabled" and starts the server in the
// background. Never fails: a server that cannot start logs
// "Error Running profiler".
void SetupProfiling(std::string_view plugin_id);
void SetupProfiling(std::string_view plugin_id, const EnvLookup& env, const log::Logger& logger);

// The HTTP server behind the endpoint, bound before it serves so that a
// taken port is reported at once.
class ProfilingServer {
 public:
  ProfilingServer();
  ~ProfilingServer();
  ProfilingServer(const ProfilingServer&) = delete;
  ProfilingServer& operator=(const ProfilingServer&) = delete;

  // port: decimal text; empty picks a free port, like port 0.
  Error Bind(const std::string& host, std::string_view port);
  int port() const;
  // Serves on a background thread until Stop or the end of the process.
  void Start(std::function<void(const Error&)> on_exit);
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vbq::plugin
