#include "plugin/profiling_cpu.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/time.h>
#include <ucontext.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "base/profile_labels.h"

namespace vbq::plugin::profiling {

const Error kCpuProfileBusy = Error::New("CPU profiling already in use");

namespace {

constexpr int kMaxDepth = 64;
constexpr uint64_t kSlots = 4096;

struct Slot {
  std::atomic<uint64_t> seq{0};  // claim number + 1 once written
  int depth = 0;
  uintptr_t pcs[kMaxDepth];
  char name[ProfileLabels::kNameCap];
  char id[ProfileLabels::kIdCap];
  size_t name_len = 0;
  size_t id_len = 0;
};

// Handlers claim slots in order and never past the drained ones; a sample
// that finds the ring full is counted as dropped.
struct Ring {
  Slot slots[kSlots];
  std::atomic<uint64_t> write{0};
  std::atomic<uint64_t> read{0};
  std::atomic<uint64_t> dropped{0};
};

std::atomic<Ring*> g_ring{nullptr};
std::atomic<int> g_in_handler{0};
std::mutex g_collect_mu;  // one collection at a time

uintptr_t InterruptedPc(void* uctx) {
  const auto* uc = static_cast<const ucontext_t*>(uctx);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

void Capture(Ring& ring, void* uctx, bool walk) {
  uint64_t w = ring.write.load(std::memory_order_relaxed);
  do {
    if (w - ring.read.load(std::memory_order_acquire) >= kSlots) {
      ring.dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  } while (!ring.write.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel, std::memory_order_relaxed));
  Slot& s = ring.slots[w % kSlots];

  void* frames[kMaxDepth + 4];
  int n = walk ? backtrace(frames, kMaxDepth + 4) : 0;
  // The first frames are this handler and the signal trampoline; the stack
  // proper starts at the interrupted instruction.
  uintptr_t pc = InterruptedPc(uctx);
  int start = -1;
  for (int i = 0; i < n && i < 6; ++i) {
    if (reinterpret_cast<uintptr_t>(frames[i]) == pc) {
      start = i;
      break;
    }
  }
  int depth = 0;
  if (start < 0) {
    if (pc != 0) s.pcs[depth++] = pc;
    start = n > 2 ? 2 : n;
  }
  for (int i = start; i < n && depth < kMaxDepth; ++i) s.pcs[depth++] = reinterpret_cast<uintptr_t>(frames[i]);
  s.depth = depth;
  if (!ReadProfileLabels(s.name, s.name_len, s.id, s.id_len)) {
    s.name_len = 0;
    s.id_len = 0;
  }
  s.seq.store(w + 1, std::memory_order_release);
}

void OnSigprof(int /*sig*/, siginfo_t* /*info*/, void* uctx) {
  int saved_errno = errno;
  g_in_handler.fetch_add(1);
  // A thread that is throwing is inside the unwinder, which is not
  // reentrant: walking its stack from here could corrupt the unwinder's
  // caches or deadlock. Such a sample keeps only the interrupted
  // instruction.
  const bool unwinding = std::uncaught_exceptions() > 0;
  if (Ring* ring = g_ring.load(); ring != nullptr) Capture(*ring, uctx, !unwinding);
  g_in_handler.fetch_sub(1);
  errno = saved_errno;
}

using Key = std::tuple<std::vector<uintptr_t>, std::string, std::string>;

void Drain(Ring& ring, std::map<Key, int64_t>& counts) {
  uint64_t r = ring.read.load(std::memory_order_relaxed);
  for (;;) {
    Slot& s = ring.slots[r % kSlots];
    if (s.seq.load(std::memory_order_acquire) != r + 1) break;
    Key key{std::vector<uintptr_t>(s.pcs, s.pcs + s.depth), std::string(s.name, s.name_len),
            std::string(s.id, s.id_len)};
    ++counts[key];
    ++r;
    ring.read.store(r, std::memory_order_release);
  }
}

Error InstallHandler() {
  static Error installed = [] {
    // The unwinder loads its support library on first use; that must not
    // happen inside the handler.
    void* warm[4];
    backtrace(warm, 4);
    struct sigaction sa {};
    sa.sa_sigaction = OnSigprof;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    // Stays installed: a SIGPROF still pending after a collection must not
    // end the process.
    if (sigaction(SIGPROF, &sa, nullptr) != 0) return Errorf("install SIGPROF handler: {}", std::strerror(errno));
    return Error();
  }();
  return installed;
}

Error SetTimer(int hz) {
  itimerval tv{};
  if (hz > 0) {
    tv.it_interval.tv_usec = 1000000 / hz;
    tv.it_value = tv.it_interval;
  }
  if (setitimer(ITIMER_PROF, &tv, nullptr) != 0) return Errorf("set profiling timer: {}", std::strerror(errno));
  return Error();
}

}  // namespace

Result<std::vector<StackSample>> CollectCpuProfile(std::chrono::nanoseconds duration,
                                                   const std::function<bool()>& stop) {
  std::unique_lock lock(g_collect_mu, std::try_to_lock);
  if (!lock.owns_lock()) return Fail(kCpuProfileBusy);
  VBQ_RETURN_IF_ERROR(InstallHandler());

  auto ring = std::make_unique<Ring>();
  std::map<Key, int64_t> counts;
  g_ring.store(ring.get());
  if (Error err = SetTimer(kCpuSampleHz); !err.ok()) {
    g_ring.store(nullptr);
    return Fail(err);
  }
  auto deadline = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = deadline - std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(50)));
    Drain(*ring, counts);
    if (stop && stop()) break;
  }
  (void)SetTimer(0);
  g_ring.store(nullptr);
  while (g_in_handler.load() != 0) std::this_thread::yield();
  Drain(*ring, counts);

  constexpr int64_t kPeriod = 1000000000 / kCpuSampleHz;
  std::vector<StackSample> out;
  out.reserve(counts.size());
  for (auto& [key, n] : counts) {
    StackSample s;
    s.pcs = std::get<0>(key);
    s.values = {n, n * kPeriod};
    if (!std::get<1>(key).empty()) s.labels.emplace_back("span_name", std::get<1>(key));
    if (!std::get<2>(key).empty()) s.labels.emplace_back("span_id", std::get<2>(key));
    out.push_back(std::move(s));
  }
  return out;
}

ProfileHeader CpuProfileHeader(int64_t start_unix_nanos, int64_t duration_nanos) {
  ProfileHeader h;
  h.sample_types = {{"samples", "count"}, {"cpu", "nanoseconds"}};
  h.period_type = {"cpu", "nanoseconds"};
  h.period = 1000000000 / kCpuSampleHz;
  h.time_nanos = start_unix_nanos;
  h.duration_nanos = duration_nanos;
  h.exact_leaves = true;
  return h;
}

}  // namespace vbq::plugin::profiling
