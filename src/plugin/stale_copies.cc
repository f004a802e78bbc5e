#include "plugin/stale_copies.h"

#include <dirent.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <sstream>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "plugin/plain_log.h"

namespace vbq::plugin {

namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxManifestBytes = 1 << 20;
constexpr std::string_view kDeletedSuffix = " (deleted)";
// How long we wait for killed copies to be gone before serving.
constexpr auto kKillWait = std::chrono::seconds(2);

// "executable" of the manifest at path; empty when the file or the member
// is missing.
Result<std::string> ExecutableOf(const std::string& path) {
  bool missing = false;
  auto text = ReadSmallFile(path, kMaxManifestBytes, &missing);
  if (!text) {
    if (missing) return std::string();
    return Fail(text.error());
  }
  VBQ_ASSIGN_OR_RETURN(json::Json doc, json::Parse(*text));
  if (!doc.is_object()) return std::string();
  const json::Json* exe = json::Find(doc, "executable");
  if (exe == nullptr || !exe->is_string()) return std::string();
  return exe->get<std::string>();
}

// Real and effective user ids from /proc/PID/status ("Uid: r e s fs").
bool OwnedBy(const std::string& status, uid_t uid) {
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream ids(line.substr(4));
    long long real = -1;
    long long effective = -1;
    ids >> real >> effective;
    return ids && real == static_cast<long long>(uid) && effective == static_cast<long long>(uid);
  }
  return false;
}

bool IsCopy(const std::string& proc_root, pid_t pid, const std::vector<std::string>& targets, uid_t uid) {
  std::string base = fmt::format("{}/{}", proc_root, pid);
  auto status = ReadSmallFile(base + "/status", 1 << 16);
  if (!status) return false;
  // A privileged caller ends the copies of every user, as the kill
  // command it stands in for would.
  if (uid != 0 && !OwnedBy(*status, uid)) return false;
  std::error_code ec;
  fs::path exe = fs::read_symlink(base + "/exe", ec);
  return !ec && RunsOneOf(exe.string(), targets);
}

void PrintOut(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdKill(int fd) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0)); }

// Waits until every process behind fds has exited, or the time is up.
void AwaitExit(const std::vector<int>& fds) {
  std::vector<pollfd> waiting;
  for (int fd : fds) waiting.push_back({fd, POLLIN, 0});
  auto deadline = std::chrono::steady_clock::now() + kKillWait;
  while (!waiting.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    int n = ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return;
    std::erase_if(waiting, [](const pollfd& p) { return p.revents != 0; });
  }
}

}  // namespace

Result<std::string> PluginExecutableName(const std::string& dir) {
  VBQ_ASSIGN_OR_RETURN(std::string exe, ExecutableOf(dir + "/plugin.json"));
  if (!exe.empty()) return exe;
  VBQ_ASSIGN_OR_RETURN(exe, ExecutableOf(dir + "/datasource/plugin.json"));
  if (exe.empty()) return exe;
  if (!exe.starts_with("../")) return Failf("datasource should reference executable in root folder");
  return exe.substr(3);
}

Result<std::string> ExecutableInside(const std::string& dir, const std::string& name) {
  std::error_code ec;
  fs::path root = fs::canonical(dir, ec);
  if (ec) return Failf("plugin directory {}: {}", dir, ec.message());
  fs::path rel(name);
  if (rel.is_absolute()) return Failf("executable {} is outside the plugin directory", Quote(name));
  fs::path named = fs::canonical(root / rel, ec);
  if (ec) return Failf("executable {}: {}", Quote(name), ec.message());
  // Inside: the resolved path continues the directory's own, element by
  // element, and is not the directory itself.
  auto [r, n] = std::mismatch(root.begin(), root.end(), named.begin(), named.end());
  if (r != root.end() || n == named.end()) {
    return Failf("executable {} is outside the plugin directory", Quote(name));
  }
  return named.string();
}

bool RunsOneOf(const std::string& exe_link, const std::vector<std::string>& targets) {
  std::string_view exe = exe_link;
  if (exe.ends_with(kDeletedSuffix)) exe.remove_suffix(kDeletedSuffix.size());
  return std::find(targets.begin(), targets.end(), exe) != targets.end();
}

Result<std::vector<pid_t>> FindCopies(const std::string& proc_root, const std::vector<std::string>& targets, pid_t self,
                                      uid_t uid) {
  DIR* d = ::opendir(proc_root.c_str());
  if (d == nullptr) return Failf("open {}: {}", proc_root, std::strerror(errno));
  std::vector<pid_t> found;
  while (const dirent* e = ::readdir(d)) {
    pid_t pid = 0;
    if (!TryParseInt(std::string_view(e->d_name), &pid) || pid <= 0 || pid == self) continue;
    if (IsCopy(proc_root, pid, targets, uid)) found.push_back(pid);
  }
  ::closedir(d);
  std::sort(found.begin(), found.end());
  return found;
}

void KillStaleCopies(const std::string& dir, const std::string& proc_root) {
  try {
    auto name = PluginExecutableName(dir);
    if (!name) {
      PrintOut(name.error().str() + "\n");
      return;
    }
    if (name->empty()) {
      PrintOut("missing executable in plugin.json (standalone)\n");
      return;
    }
    // The file the plugin directory names, and the one we run (a developer
    // may start the server from the build tree while the host runs dist/).
    std::vector<std::string> targets;
    std::error_code ec;
    if (auto named = ExecutableInside(dir, *name)) {
      targets.push_back(*named);
    } else {
      // A name that leads elsewhere (an absolute path, "../", a symbolic
      // link out) must never make us kill another program.
      PrintOut(named.error().str() + "\n");
    }
    fs::path own = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
      std::string s = own.string();
      if (s.ends_with(kDeletedSuffix)) s.resize(s.size() - kDeletedSuffix.size());
      targets.push_back(s);
    }
    uid_t uid = ::geteuid();
    auto pids = FindCopies(proc_root, targets, ::getpid(), uid);
    if (!pids) {
      PrintOut(fmt::format("error running pgrep: {} ({})\n", pids.error().str(), *name));
      return;
    }
    std::vector<int> fds;
    for (pid_t pid : *pids) {
      // A descriptor pins the process: if the id was reused since the
      // listing, the check below sees the newcomer and spares it, and the
      // signal can only reach the process we checked.
      int fd = PidfdOpen(pid);
      if (fd < 0 && errno == ESRCH) continue;
      if (!IsCopy(proc_root, pid, targets, uid)) {
        if (fd >= 0) ::close(fd);
        continue;
      }
      LogPlain(fmt::format("Killing process: {}", pid));
      int rc = fd >= 0 ? PidfdKill(fd) : ::kill(pid, SIGKILL);
      if (rc != 0) LogPlain(fmt::format("Error: {}", std::strerror(errno)));
      if (fd >= 0) fds.push_back(fd);
    }
    AwaitExit(fds);
    for (int fd : fds) ::close(fd);
  } catch (const std::exception& e) {
    PrintOut(fmt::format("Error finding processes {}\n", e.what()));
  }
}

}  // namespace vbq::plugin
