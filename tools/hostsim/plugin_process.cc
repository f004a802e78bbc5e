/*
 * Starts the plugin as a child process with a prepared environment and a fresh temporary socket
 * directory. It then reads the child's stdout until the first newline or a deadline, and parses
 * that line into a Handshake. Two reader threads copy the child's stderr from the start, and its
 * stdout after the handshake, to our stderr. Wait reaps the child, killing it once its time-out
 * passes, and then joins both readers. The destructor runs Wait if no exit was recorded, then
 * removes the socket directory.
 */
#include "plugin_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/strings.h"
#include "output.h"

extern char** environ;

namespace hostsim {
namespace {

// The plugin gets this pair through its environment; PluginEnvironment strips any inherited copy
// before adding it.
constexpr std::string_view kCookieKey = "vantora_plugin_type";
constexpr std::string_view kCookieValue = "datasource";

vbq::Error Errno(std::string_view what) { return vbq::Errorf("{}: {}", what, std::strerror(errno)); }

bool ParseInt(std::string_view s, int& out) { return vbq::TryParseInt(s, &out); }

// The host's environment for the plugin: ours without any handshake
// variables, then the host's own, then the caller's extras.
std::vector<std::string> PluginEnvironment(const LaunchOptions& options, const std::string& socket_dir) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    std::string_view key = kv.substr(0, kv.find('='));
    // Drops the inherited cookie and every PLUGIN_ variable, so only the values set below reach
    // the child.
    if (key == kCookieKey || key.starts_with("PLUGIN_")) continue;
    env.emplace_back(kv);
  }
  env.push_back(fmt::format("{}={}", kCookieKey, kCookieValue));
  env.push_back("PLUGIN_PROTOCOL_VERSIONS=2");
  env.push_back("PLUGIN_UNIX_SOCKET_DIR=" + socket_dir);
  if (options.client_cert_pem) env.push_back("PLUGIN_CLIENT_CERT=" + *options.client_cert_pem);
  for (const auto& [k, v] : options.env) {
    // Each extra first removes any earlier entry with the same key, so an extra such as
    // PLUGIN_PROTOCOL_VERSIONS replaces the host's value; among duplicate extras the last one
    // wins.
    std::erase_if(env, [&](const std::string& kv) { return kv.starts_with(k + "="); });
    env.push_back(k + "=" + v);
  }
  return env;
}

// Copies a pipe to our stderr, line by line, until the writer closes it.
void CopyLines(int fd, std::string_view prefix, std::string initial) {
  LinePrinter printer(prefix);
  printer.Feed(initial);
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the writer closed its end; any other read error also ends the copy.
    if (n <= 0) break;
    printer.Feed(std::string_view(buf, static_cast<size_t>(n)));
  }
  printer.Flush();
}

void RemoveDir(const std::string& dir) {
  std::error_code ec;
  // The error_code overload reports failure without throwing, and the result is not checked, so a
  // directory that cannot be removed is left behind silently.
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

vbq::Result<Handshake> ParseHandshake(std::string_view line) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t bar = line.find('|', start);
    // For "1|2|unix|/tmp/s|grpc" this yields five parts; a trailing bar adds an empty last part.
    parts.push_back(line.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (parts.size() < 4) return vbq::Failf("handshake line {:?} has {} fields, want at least 4", line, parts.size());
  Handshake h;
  h.line = std::string(line);
  if (!ParseInt(parts[0], h.core_version) || !ParseInt(parts[1], h.app_version)) {
    return vbq::Failf("handshake line {:?}: versions are not integers", line);
  }
  h.network = parts[2];
  h.address = parts[3];
  if (parts.size() > 4) h.protocol = parts[4];
  if (parts.size() > 5) h.cert = parts[5];
  // Only the exact text "true" sets multiplex.
  if (parts.size() > 6) h.multiplex = parts[6] == "true";
  // The checks run after every field is filled, so each message can quote the parsed value.
  if (h.core_version != 1) return vbq::Failf("handshake core version {} is not 1", h.core_version);
  if (h.app_version != 2) return vbq::Failf("plugin chose protocol version {}, the host offered 2", h.app_version);
  if (h.network != "unix") return vbq::Failf("plugin listens on network {:?}, want unix", h.network);
  if (h.protocol != "grpc") return vbq::Failf("plugin speaks {:?}, want grpc", h.protocol);
  return h;
}

// A child that Wait had to kill never counts as clean, whatever its status says.
bool ExitStatus::Clean() const { return !killed_by_us && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::string ExitStatus::Describe() const {
  std::string s;
  if (WIFEXITED(wait_status)) {
    s = fmt::format("exited with status {}", WEXITSTATUS(wait_status));
  } else if (WIFSIGNALED(wait_status)) {
    s = fmt::format("killed by signal {} ({})", WTERMSIG(wait_status), strsignal(WTERMSIG(wait_status)));
  } else {
    s = fmt::format("ended with wait status {:#x}", wait_status);
  }
  // Marks statuses caused by the SIGKILL in Wait.
  if (killed_by_us) s += " after the time-out";
  return s;
}

vbq::Result<std::unique_ptr<PluginProcess>> PluginProcess::Start(const LaunchOptions& options) {
  std::unique_ptr<PluginProcess> p(new PluginProcess());

  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces XXXXXX in place, so templ holds the created path afterwards; an unset or
  // empty TMPDIR falls back to /tmp.
  std::string templ = fmt::format("{}/vantora-hostsim-XXXXXX", tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
  if (mkdtemp(templ.data()) == nullptr) return vbq::Fail(Errno("create socket directory"));
  p->socket_dir_ = templ;

  std::vector<std::string> env = PluginEnvironment(options, p->socket_dir_);
  std::vector<char*> envp;
  // The pointers refer into env and args, which stay alive through execve because both live until
  // Start returns.
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{options.path};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  // O_CLOEXEC keeps these descriptors out of the executed program. The ends dup2'd onto 1 and 2
  // lose the flag, so only they survive exec.
  if (pipe2(out, O_CLOEXEC) != 0) return vbq::Fail(Errno("pipe"));
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return vbq::Fail(Errno("pipe"));
  }
  pid_t pid = fork();
  if (pid < 0) {
    // Once fork fails there is no child, so all four ends are closed here. The socket directory is
    // removed later by p's destructor.
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    return vbq::Fail(Errno("fork"));
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    int devnull = open("/dev/null", O_RDONLY);
    // Gives the plugin an empty stdin instead of ours; if /dev/null cannot be opened, the
    // inherited stdin stays.
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    // execve does no PATH search, so options.path must name the file itself; a relative path
    // resolves against the current directory.
    execve(argv[0], argv.data(), envp.data());
    const char msg[] = "vantora-hostsim: cannot execute the plugin\n";
    ssize_t ignored = write(STDERR_FILENO, msg, sizeof msg - 1);
    (void)ignored;
    // _exit skips the forked copy's atexit handlers and stdio buffers. Describe reports this as
    // "exited with status 127".
    _exit(127);
  }
  // Closing our copies of the write ends lets reads see end-of-file once the child closes its own
  // copies.
  close(out[1]);
  close(err[1]);
  p->pid_ = pid;
  p->stdout_fd_ = out[0];
  p->stderr_fd_ = err[0];
  // Reading stderr from the start means startup logs are shown and the child does not block on a
  // full stderr pipe during the handshake.
  p->stderr_reader_ = std::thread(CopyLines, err[0], "[plugin] ", std::string());

  // The handshake: one line on stdout, within the time-out.
  std::string buffered;
  auto deadline = std::chrono::steady_clock::now() + options.handshake_timeout;
  vbq::Error failure;
  size_t nl = std::string::npos;
  while (nl == std::string::npos) {
    // Time left is recomputed on every pass, so EINTR retries and partial reads never stretch the
    // total wait past the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failure = vbq::Errorf("no handshake line within {} ms", options.handshake_timeout.count());
      break;
    }
    pollfd pfd{out[0], POLLIN, 0};
    int r = poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      failure = Errno("poll plugin stdout");
      break;
    }
    // A poll that times out loops back, and the left <= 0 check then reports the failure.
    if (r == 0) continue;
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure = vbq::Errorf("plugin closed its stdout before the handshake line (got {:?})", buffered);
      break;
    }
    buffered.append(buf, static_cast<size_t>(n));
    // Reading stops at the first newline; any bytes after it from the same read stay in buffered.
    nl = buffered.find('\n');
  }
  if (!failure.ok()) {
    // Gives the child up to two seconds to exit before killing it. The stdout reader has not been
    // started yet, so Wait only joins the stderr reader and closes both pipes.
    ExitStatus st = p->Wait(std::chrono::milliseconds(2000));
    return vbq::Fail(vbq::Errorf("{}; plugin {}", failure, st.Describe()));
  }
  std::string line = buffered.substr(0, nl);
  // Dropping a trailing CR makes a CRLF-terminated line parse the same as one ending in LF.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Bytes that arrived after the handshake line are handed to the reader first, so none of the
  // plugin's stdout is lost.
  p->stdout_reader_ = std::thread(CopyLines, out[0], "[plugin stdout] ", buffered.substr(nl + 1));

  auto handshake = ParseHandshake(line);
  if (!handshake) {
    // A zero time-out checks once and then kills the still-running child, which also ends both
    // readers.
    ExitStatus st = p->Wait(std::chrono::milliseconds(0));
    return vbq::Fail(vbq::Errorf("{}; plugin {}", handshake.error(), st.Describe()));
  }
  p->handshake_ = std::move(*handshake);
  return p;
}

ExitStatus PluginProcess::Wait(std::chrono::milliseconds timeout) {
  // The first result is cached, so later calls and the destructor never wait on or signal the pid
  // again.
  if (exit_) return *exit_;
  ExitStatus st;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pid_t r = waitpid(pid_, &st.wait_status, WNOHANG);
    if (r == pid_) break;
    // Any waitpid error other than EINTR ends the loop without a kill.
    if (r < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      st.killed_by_us = true;
      // Blocks until the killed child is reaped, retrying on EINTR.
      while (waitpid(pid_, &st.wait_status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    // Polls every 20 ms, because waitpid itself has no time-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  exit_ = st;
  // Readers end when the child's pipe ends close, which has happened once it exited; the
  // descriptors are closed only after the joins, so no reader is left reading a closed descriptor.
  JoinReaders();
  return st;
}

void PluginProcess::JoinReaders() {
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
  // Resetting to -1 makes a second JoinReaders call, as from the destructor after Wait, do
  // nothing.
  for (int* fd : {&stdout_fd_, &stderr_fd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

PluginProcess::~PluginProcess() {
  // pid_ stays -1 when Start failed before fork, so no signal is sent then; a live child is killed
  // at once.
  if (pid_ > 0 && !exit_) Wait(std::chrono::milliseconds(0));
  JoinReaders();
  if (!socket_dir_.empty()) RemoveDir(socket_dir_);
}

}  // namespace hostsim
