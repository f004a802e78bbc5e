// The plugin child process, started the way the host starts it: the magic
// cookie and protocol versions in the environment, a fresh directory for its
// Unix socket, and the handshake line read from its stdout.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"

namespace hostsim {

struct Handshake {
  std::string line;
  int core_version = 0;
  int app_version = 0;
  std::string network;
  std::string address;
  std::string protocol;
  std::string cert;  // unpadded Base64 DER; empty without mutual TLS
  bool multiplex = false;
};

// Splits "core|app|network|address|protocol|cert[|true]" and checks the
// parts the host relies on.
vbq::Result<Handshake> ParseHandshake(std::string_view line);

struct LaunchOptions {
  std::string path;
  std::vector<std::string> args;
  // Extra variables, applied last (so they may override the host's).
  std::vector<std::pair<std::string, std::string>> env;
  // The host's certificate; set means mutual TLS.
  std::optional<std::string> client_cert_pem;
  std::chrono::milliseconds handshake_timeout{10000};
};

struct ExitStatus {
  int wait_status = 0;
  bool killed_by_us = false;
  bool Clean() const;  // exited by itself with status 0
  std::string Describe() const;
};

class PluginProcess {
 public:
  // Forks and execs the plugin and waits for its handshake line. The
  // plugin's stderr (its log) is copied to ours with a prefix from the start.
  static vbq::Result<std::unique_ptr<PluginProcess>> Start(const LaunchOptions& options);

  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;
  // Kills the child if it still runs and removes the socket directory.
  ~PluginProcess();

  const Handshake& handshake() const { return handshake_; }
  pid_t pid() const { return pid_; }
  const std::string& socket_dir() const { return socket_dir_; }

  // Waits up to `timeout` for the child to exit, then kills it.
  ExitStatus Wait(std::chrono::milliseconds timeout);

 private:
  PluginProcess() = default;
  void JoinReaders();

  pid_t pid_ = -1;
  std::optional<ExitStatus> exit_;
  std::string socket_dir_;
  Handshake handshake_;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::thread stdout_reader_;
  std::thread stderr_reader_;
};

}  // namespace hostsim
