// Noticing that the host which started the plugin is gone. Without this a
// plugin whose host was killed runs on for ever with its socket, memory and
// cached credentials (an idle one), or dies of SIGPIPE on its next log line
// (a busy one). The kernel's parent-death signal and a broken pipe on the
// standard streams both count; either one stops serving as Shutdown does.
//
//   RecordHost();               // first thing in main
//   ...
//   WatchHost(log::Default());  // not for the standalone server
//   auto on_gone = OnHostGone([&] { shutdown.Request(); });
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/logger.h"

namespace vbq::plugin {

// Notes our parent process as the host. Call before anything else can run
// for long: a host that dies earlier is not noticed.
void RecordHost();

// Arms the parent-death signal (and checks the parent once more right
// after, for a host that died just before) and treats a broken pipe on the
// standard streams as the host's end. SIGPIPE is ignored from here on, so
// such a write fails instead of ending the process. Call once.
void WatchHost(const log::Logger& logger);

// Whether the host has been found gone.
bool HostGone();

// Runs stop once when the host is found gone (at once, on this thread, when
// it already is). Destroying the handle unregisters it, waiting for a stop
// that is running. stop must be quick and must not register another.
class HostGoneRegistration;
std::unique_ptr<HostGoneRegistration> OnHostGone(std::function<void()> stop);

// Blocks for at most timeout; true when the host is gone.
bool WaitHostGone(std::chrono::milliseconds timeout);

class HostGoneRegistration {
 public:
  explicit HostGoneRegistration(uint64_t id) : id_(id) {}
  ~HostGoneRegistration();
  HostGoneRegistration(const HostGoneRegistration&) = delete;
  HostGoneRegistration& operator=(const HostGoneRegistration&) = delete;

 private:
  const uint64_t id_;
};

}  // namespace vbq::plugin
