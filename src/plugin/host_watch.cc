#include "plugin/host_watch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/files.h"

namespace vbq::plugin {

namespace {

std::atomic<pid_t> g_host{0};
int g_wake[2] = {-1, -1};
// Set by the broken-pipe hook before it wakes the watcher.
std::atomic<bool> g_broken_pipe{false};

struct Registry {
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  bool gone = false;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> stops;
};
Registry& Reg() {
  static auto* r = new Registry();  // lives as long as the process
  return *r;
}

// A realtime signal nobody else sends: its only meaning here is "look at
// the parent". SIGTERM and SIGHUP keep their default action.
int DeathSignal() { return SIGRTMIN + 7; }

void Wake() {
  char b = 1;
  if (g_wake[1] < 0) return;
  [[maybe_unused]] ssize_t n = ::write(g_wake[1], &b, 1);
}

void OnDeathSignal(int) {
  int saved = errno;
  Wake();
  errno = saved;
}

void OnBrokenPipe() {
  g_broken_pipe.store(true);
  Wake();
}

// The stops run under the lock, so that a registration being destroyed
// waits for its stop to finish instead of pulling what it uses away.
void MarkGone() {
  Registry& r = Reg();
  {
    std::lock_guard lock(r.mu);
    if (r.gone) return;
    r.gone = true;
    for (auto& [id, stop] : r.stops) stop();
    r.stops.clear();
  }
  r.cv.notify_all();
}

// The parent is not the host any more: it died and we were handed to init
// or a subreaper. The signal also comes when only the thread that started
// us ends, with the host still there: then the parent is unchanged.
bool ParentChanged() { return ::getppid() != g_host.load(); }

}  // namespace

void RecordHost() { g_host.store(::getppid()); }

void WatchHost(const log::Logger& logger) {
  static std::once_flag once;
  std::call_once(once, [&] {
    if (g_host.load() == 0) RecordHost();
    ::signal(SIGPIPE, SIG_IGN);
    if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      logger.Debug("Could not watch the host", {"error", std::strerror(errno)});
      return;
    }
    // Only the write end is written from handlers; the reader blocks.
    int flags = ::fcntl(g_wake[0], F_GETFL);
    ::fcntl(g_wake[0], F_SETFL, flags & ~O_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = OnDeathSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(DeathSignal(), &sa, nullptr);
    SetBrokenPipeHook(OnBrokenPipe);
    log::Logger copy = logger;
    std::thread([copy] {
      char buf[64];
      for (;;) {
        ssize_t n = ::read(g_wake[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (g_broken_pipe.load()) {
          copy.Info("Host closed the standard streams, stopping");
        } else if (ParentChanged()) {
          copy.Info("Host process is gone, stopping");
        } else {
          continue;
        }
        MarkGone();
        return;
      }
    }).detach();
    if (::prctl(PR_SET_PDEATHSIG, DeathSignal()) != 0) {
      logger.Debug("Could not arm the parent-death signal", {"error", std::strerror(errno)});
    }
    // A host that died before the signal was armed sent nothing.
    if (ParentChanged()) Wake();
  });
}

bool HostGone() {
  Registry& r = Reg();
  std::lock_guard lock(r.mu);
  return r.gone;
}

std::unique_ptr<HostGoneRegistration> OnHostGone(std::function<void()> stop) {
  Registry& r = Reg();
  {
    std::lock_guard lock(r.mu);
    if (!r.gone) {
      uint64_t id = r.next_id++;
      r.stops.emplace(id, std::move(stop));
      return std::make_unique<HostGoneRegistration>(id);
    }
  }
  stop();
  return std::make_unique<HostGoneRegistration>(0);
}

bool WaitHostGone(std::chrono::milliseconds timeout) {
  Registry& r = Reg();
  std::unique_lock lock(r.mu);
  return r.cv.wait_for(lock, timeout, [&] { return r.gone; });
}

HostGoneRegistration::~HostGoneRegistration() {
  if (id_ == 0) return;
  Registry& r = Reg();
  std::lock_guard lock(r.mu);
  r.stops.erase(id_);
}

}  // namespace vbq::plugin
