// Developer modes. A copy started by hand with -standalone (say, under a
// debugger) serves the host protocol on TCP and records its address and
// process id in the plugin directory ("standalone.txt", "pid.txt"). A copy
// the host starts afterwards finds that record next to its executable and,
// instead of serving, hands the host the standalone server's address in
// the handshake format and idles.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "plugin/serve.h"

namespace vbq::plugin {

// "VX_PLUGIN_GRPC_ADDRESS_" and the identifier in upper case, "-" as "_":
// overrides the standalone server's address in both modes.
std::string StandaloneAddressVariable(std::string_view plugin_id);

// The plugin directory for a start in cwd: cwd, or its parent when cwd is
// named "pkg", or the "dist" below the one chosen when there is one; then
// the directory of the first "plugin.json" in walk order (entries by name,
// depth first, symbolic links to directories not followed) whose "id" is
// plugin_id. Unreadable entries are reported ("findPluginDir error: ...")
// and skipped. Fails with "plugin directory not found for plugin ID: <id>".
Result<std::string> FindPluginDir(const std::string& cwd, std::string_view plugin_id);

// The directory of the program as invoked: argv[0] made absolute against
// cwd (a leading "./" dropped). A bare name was found through PATH, so the
// running executable's own path is used instead.
Result<std::string> ExecutableDir(std::string_view program, const std::string& cwd);

struct ServerMode {
  std::string address;
  std::string dir;
};
// Standalone server mode (the -standalone flag given): the address (the
// override variable, else ":" and a free loopback port) and the plugin
// directory. nullopt when the mode cannot be entered; the reason is
// written on the standard error.
std::optional<ServerMode> CheckServerMode(std::string_view plugin_id);

struct ClientMode {
  std::string address;
  pid_t pid = 0;  // 0: pid.txt missing or empty
};
// Client mode: the override variable or the standalone.txt beside the
// executable names a standalone server that is running. nullopt when off;
// errors are written on the standard error.
std::optional<ClientMode> CheckClientMode(std::string_view plugin_id, std::string_view program);

// Serves on TCP at address until SIGINT or SIGTERM, with the address and
// pid files in dir for the duration; removes them and ends stale copies on
// the way out.
Error GracefulStandaloneServe(const std::string& address, const std::string& dir, const ServeOpts& opts);

// Prints the handshake line for address, then the address every 10 s,
// until the host that started us is gone (see host_watch.h).
void RunDummyLocator(const std::string& address);

// The host:port a TCP listener binds for address: an empty host means
// loopback, not every interface (the server has no authentication).
std::string ListenAddress(const std::string& address);

}  // namespace vbq::plugin
