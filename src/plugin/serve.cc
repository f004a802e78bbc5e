/*
 * Parses the plugin's command-line flags and runs its start-up. Manage answers help, version and
 * build-info requests with an ExitStatus error. It then sets up profiling and tracing, and picks
 * standalone serving, the dummy locator or the host handshake through Serve. ManageDataSource
 * builds the instance manager and middleware chain that the adapters behind Serve call. Exit codes
 * travel as ExitStatus errors rather than as process exits.
 */
#include "plugin/serve.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/logger.h"
#include "base/strings.h"
#include "instance/manager.h"
#include "plugin/buildinfo.h"
#include "plugin/host_watch.h"
#include "plugin/middleware/middlewares.h"
#include "plugin/profiling.h"
#include "plugin/standalone.h"
#include "plugin/tracing.h"

namespace vbq::plugin {

// ParseFlags returns this for -h or -help, and Manage turns it into exit status 0.
const Error kHelpRequested = Error::New("help requested");

namespace {
struct FlagDef {
  const char* name;
  const char* help;
  // Pointer to the Flags member this flag sets, so parsing is driven by the table.
  bool Flags::*field;
};
constexpr FlagDef kFlags[] = {
    {"buildinfo", "print build info and exit", &Flags::buildinfo},
    {"standalone", "should this run standalone", &Flags::standalone},
    {"version", "print version and exit", &Flags::version},
};
}  // namespace

std::string FlagUsage(std::string_view program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const FlagDef& f : kFlags) out += fmt::format("  -{}\n    \t{}\n", f.name, f.help);
  return out;
}

// Every flag is boolean: "-standalone" and "--standalone" set it, and "-standalone=false" clears
// it. A repeated flag keeps its last value, and an unknown one fails the parse.
Result<Flags> ParseFlags(const std::vector<std::string>& args) {
  Flags flags;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Flags end at "--" or at the first argument that is not one; what
    // follows is left alone, as hosts may pass their own arguments after.
    if (arg == "--" || arg.size() < 2 || arg[0] != '-') break;
    // One dash and two dashes are both accepted.
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (name == "h" || name == "help") return Fail(kHelpRequested);
    const FlagDef* def = nullptr;
    for (const FlagDef& f : kFlags) {
      if (name == f.name) def = &f;
    }
    if (def == nullptr) return Failf("flag provided but not defined: -{}", name);
    bool on = true;
    if (value) {
      auto parsed = ParseBool(*value);
      if (!parsed) return Failf("invalid boolean value \"{}\" for -{}: parse error", *value, name);
      on = *parsed;
    }
    flags.*(def->field) = on;
  }
  return flags;
}

// Raises the soft open-file limit toward the hard one and never lowers it; failures are only
// logged.
void RaiseOpenFileLimit(const log::Logger& logger) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    logger.Debug("Could not read the open file limit", {"error", std::strerror(errno)});
    return;
  }
  const rlim_t before = rl.rlim_cur;
  rlim_t target = rl.rlim_max;
  if (target == RLIM_INFINITY) {
    // The kernel refuses an unlimited soft limit; its own ceiling is the most.
    long ceiling = 0;
    // The "e" mode opens the file with close-on-exec, a glibc extension.
    if (std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "re")) {
      if (std::fscanf(f, "%ld", &ceiling) != 1) ceiling = 0;
      std::fclose(f);
    }
    // When nr_open cannot be read, the soft limit stays where it was.
    target = ceiling > 0 ? static_cast<rlim_t>(ceiling) : before;
  }
  // Example: with soft 1024 and hard 524288, soft becomes 524288; a soft limit already at the
  // target changes nothing.
  if (target > rl.rlim_cur) {
    rl.rlim_cur = target;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
      logger.Debug("Could not raise the open file limit", {"error", std::strerror(errno)});
      return;
    }
  }
  logger.Debug("Open file limit", {"soft", static_cast<uint64_t>(rl.rlim_cur), "hard",
                                   static_cast<uint64_t>(rl.rlim_max), "softBefore", static_cast<uint64_t>(before)});
}

Error Serve(const ServeOpts& opts) {
  std::vector<ServiceSet> sets = ServiceSetsFor(opts.handlers);
  std::vector<std::string> names;
  for (const ServiceSet& s : sets) names.push_back(s.name);
  log::Default().Debug("Serving plugin", {"plugins", names});
  Error err = ServeHandshake(HandshakeConfig{}, std::move(sets), opts.grpc_settings);
  // A refused start ended before any serving, as if the process had exited.
  const auto* refused = As<ExitStatus>(err);
  // An ExitStatus that reports a stop before serving skips the exit log.
  if (refused == nullptr || !refused->before_serving()) log::Default().Debug("Plugin server exited");
  return err;
}

Error ManageDataSource(std::string_view plugin_id, int argc, char** argv, instance::InstanceFactoryFunc factory,
                       GRPCSettings grpc_settings) {
  // A missing factory aborts the process instead of returning an error.
  if (!factory) {
    std::fputs("fn cannot be nil\n", stderr);
    std::abort();
  }
  // Lives for the process: instances are not disposed at exit.
  static std::shared_ptr<instance::Manager> manager;
  manager = instance::NewManager(std::move(factory));
  // Every adapter calls the composed chain, never the manager itself.
  static std::shared_ptr<MiddlewareHandler> chain;
  auto composed = HandlerFromMiddlewares(manager, DefaultHandlerMiddlewares());
  if (!composed) return Errorf("failed to create handler with middlewares: {}", composed.error());
  // The static keeps the chain alive, since opts.handlers holds only its raw pointer.
  chain = *composed;
  ServeOpts opts;
  // Every operation is marked as served, so all four service sets are registered and each call
  // reaches the chain.
  opts.handlers = {chain.get(), true, true, true, true, true};
  opts.grpc_settings = grpc_settings;
  return Manage(plugin_id, argc, argv, std::move(opts));
}

Error Manage(std::string_view plugin_id, int argc, char** argv, ServeOpts opts) {
  // argv[0] is the program name and is not parsed.
  std::vector<std::string> args(argv + 1, argv + argc);
  auto flags = ParseFlags(args);
  if (!flags) {
    std::string program = argc > 0 ? argv[0] : "plugin";
    bool help = Is(flags.error(), kHelpRequested);
    if (!help) std::fprintf(stderr, "%s\n", flags.error().str().c_str());
    std::fputs(FlagUsage(program).c_str(), stderr);
    // After the usage text, help gives status 0 and a bad flag gives 2.
    return MakeError<ExitStatus>(help ? 0 : 2, flags.error().str());
  }
  if (flags->version || flags->buildinfo) {
    auto info = GetBuildInfo();
    if (!info) {
      std::fprintf(stderr, "%s\n", info.error().str().c_str());
      return MakeError<ExitStatus>(1, info.error().str());
    }
    // When both flags are set, -version wins.
    std::string out = flags->version ? info->version : info->ToJson();
    std::fprintf(stdout, "%s\n", out.c_str());
    std::fflush(stdout);
    return MakeError<ExitStatus>(0, "information printed");
  }
  // Profiling first, so that even a start that tracing refuses was profiled.
  SetupProfiling(plugin_id);
  // A failure here returns before tracing_shutdown exists, so a tracer that never started is not
  // shut down.
  if (Error err = SetupTracer(plugin_id, {}); !err.ok()) return Errorf("setup tracer: {}", err);
  // Every return below shuts tracing down, exporting the pending spans.
  struct TracingShutdown {
    TracingShutdown() = default;
    TracingShutdown(const TracingShutdown&) = delete;
    TracingShutdown& operator=(const TracingShutdown&) = delete;
    ~TracingShutdown() { ShutdownTracer(log::Default()); }
  } tracing_shutdown;
  if (flags->standalone) {
    // Without a server mode, the flag falls through to the host path below.
    if (auto server = CheckServerMode(plugin_id)) return GracefulStandaloneServe(server->address, server->dir, opts);
  }
  // From here the host started us: when it goes, so do we. The standalone
  // server above runs on its own.
  WatchHost(log::Default());
  if (auto client = CheckClientMode(plugin_id, argc > 0 ? argv[0] : "")) {
    log::Default().Debug("Running dummy plugin locator", {"addr", client->address, "pid", std::to_string(client->pid)});
    RunDummyLocator(client->address);
    // Once the dummy locator returns, Manage ends with no error.
    return {};
  }
  return Serve(opts);
}

}  // namespace vbq::plugin
