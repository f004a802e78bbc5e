// Process entry and serving: flags, build information, the handshake with
// the host and the gRPC server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "base/result.h"
#include "instance/instance.h"
#include "plugin/handshake.h"
#include "plugin/protocol_services.h"

namespace vbq::plugin {

struct ServeOpts {
  // The handler behind the host-protocol services and what it serves.
  HandlerSet handlers;
  GRPCSettings grpc_settings;
};

struct Flags {
  bool buildinfo = false;
  bool version = false;
  bool standalone = false;
};

// Parses "-name", "--name", "-name=true|false" (and the other boolean
// spellings); unknown flags and stray arguments are errors.
Result<Flags> ParseFlags(const std::vector<std::string>& args);
// The usage text printed for -h and bad flags.
std::string FlagUsage(std::string_view program);

// The flag parser's answer to -h and -help.
extern const Error kHelpRequested;

// Runs the plugin until the host shuts it down. The information flags and
// failed starts return an ExitStatus: the text is printed already, and the
// process exits with its status.
Error Manage(std::string_view plugin_id, int argc, char** argv, ServeOpts opts);

// The data source flavour: one instance per configured data source, made
// by factory on first use and routed to by the automatic instance manager.
// An empty factory is a programming fault.
Error ManageDataSource(std::string_view plugin_id, int argc, char** argv, instance::InstanceFactoryFunc factory,
                       GRPCSettings grpc_settings = {});

// Normal serving through the handshake layer.
Error Serve(const ServeOpts& opts);

// Raises the soft limit of open descriptors to the hard limit: every data
// source holds connections, and the usual soft limit of 1024 runs out long
// before memory does. Logged at debug level.
void RaiseOpenFileLimit(const log::Logger& logger);

}  // namespace vbq::plugin
