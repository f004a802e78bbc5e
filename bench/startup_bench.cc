// Start-up cost of the plugin, as figures relative to a trivial program:
//   - exec until the handshake line, divided by exec until the first line of
//     a C++ program that only prints one line (medians, runs interleaved);
//   - resident memory of the idle plugin right after the handshake.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"

extern char** environ;

namespace {

using vbq::bench::Median;

struct Run {
  double seconds = -1;
  long rss_kib = -1;
  long pss_kib = -1;
};

// Starts the program, waits for its first stdout line, measures, kills it.
Run StartOnce(const std::string& program, bool plugin, const std::string& socket_dir) {
  int out[2];
  if (pipe(out) != 0) return {};
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) env_storage.emplace_back(*e);
  env_storage.push_back("vantora_plugin_type=datasource");
  env_storage.push_back("PLUGIN_PROTOCOL_VERSIONS=2");
  env_storage.push_back("PLUGIN_UNIX_SOCKET_DIR=" + socket_dir);
  std::vector<char*> envp;
  for (auto& s : env_storage) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};

  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, envp.data()) != 0) return {};
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);

  std::string line;
  char c;
  pollfd pfd{out[0], POLLIN, 0};
  while (poll(&pfd, 1, 10000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  Run run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (plugin) {
    usleep(300 * 1000);  // let it settle into idle
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(status, l);) {
      if (l.rfind("VmRSS:", 0) == 0) run.rss_kib = std::strtol(l.c_str() + 6, nullptr, 10);
    }
    // Proportional share: shared library pages divided among their users.
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string l; std::getline(rollup, l);) {
      if (l.rfind("Pss:", 0) == 0) run.pss_kib = std::strtol(l.c_str() + 4, nullptr, 10);
    }
    kill(pid, SIGKILL);
    // The socket path is the fourth field of the handshake line.
    size_t p = 0;
    for (int i = 0; i < 3 && p != std::string::npos; ++i) p = line.find('|', p + 1);
    if (p != std::string::npos) unlink(line.substr(p + 1, line.find('|', p + 1) - p - 1).c_str());
  }
  close(out[0]);
  int st;
  waitpid(pid, &st, 0);
  if (line.empty()) run.seconds = -1;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PLUGIN TRIVIAL [RUNS]\n", argv[0]);
    return 2;
  }
  std::string plugin = argv[1], trivial = argv[2];
  int runs = argc > 3 ? std::atoi(argv[3]) : 15;
  char dir_template[] = "/tmp/vbq-bench-XXXXXX";
  std::string dir = mkdtemp(dir_template);

  std::vector<double> plugin_times, trivial_times, rss, pss;
  for (int i = 0; i < runs; ++i) {
    Run t = StartOnce(trivial, false, dir);
    Run p = StartOnce(plugin, true, dir);
    if (t.seconds < 0 || p.seconds < 0) {
      std::fprintf(stderr, "a run failed\n");
      return 1;
    }
    trivial_times.push_back(t.seconds);
    plugin_times.push_back(p.seconds);
    rss.push_back(static_cast<double>(p.rss_kib));
    pss.push_back(static_cast<double>(p.pss_kib));
  }
  rmdir(dir.c_str());
  double ratio = Median(plugin_times) / Median(trivial_times);
  double rss_mib = Median(rss) / 1024.0;
  std::printf("startup: exec to handshake line / exec to first line of a trivial program = %.1f (target <= 20)\n",
              ratio);
  std::printf("memory: resident set of the idle plugin after the handshake = %.1f MiB (target <= 16)\n", rss_mib);
  std::printf("memory: proportional set (shared library pages split among users) = %.1f MiB\n", Median(pss) / 1024.0);
  return 0;
}
