#include "plugin/profiling_heap.h"

#include <execinfo.h>
#include <pthread.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>

namespace vbq::plugin::profiling {
namespace {

constexpr int kMaxDepth = 64;
constexpr size_t kShards = 64;

std::atomic<bool> g_enabled{false};
// Sampled allocations not freed yet: frees look them up only when any exist.
std::atomic<int64_t> g_live{0};

// Set while this thread is inside the accounting, whose own allocations
// are neither sampled nor looked up.
thread_local bool t_busy = false;
thread_local int64_t t_until_sample = 0;
thread_local bool t_started = false;
thread_local uint64_t t_rng = 0;

class BusyScope {
 public:
  BusyScope() : was_(t_busy) { t_busy = true; }
  ~BusyScope() { t_busy = was_; }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  bool was_;
};

struct StackStats {
  double alloc_objects = 0, alloc_bytes = 0, inuse_objects = 0, inuse_bytes = 0;
};

struct Live {
  const std::vector<uintptr_t>* stack;
  double objects;
  double bytes;
};

struct Shard {
  std::mutex mu;
  std::unordered_map<void*, Live> live;  // guarded by mu
};

std::mutex g_stacks_mu;
// Node-based: Live keeps pointers to the keys. Guarded by g_stacks_mu.
std::map<std::vector<uintptr_t>, StackStats>* g_stacks = nullptr;
std::array<Shard, kShards>* g_shards = nullptr;

Shard& ShardOf(void* p) { return (*g_shards)[(reinterpret_cast<uintptr_t>(p) >> 4) % kShards]; }

// Exponentially distributed gaps make every byte equally likely to be
// sampled, whatever the allocation pattern.
int64_t NextGap() {
  if (t_rng == 0) t_rng = reinterpret_cast<uintptr_t>(&t_rng) | 1U;
  t_rng ^= t_rng << 13;
  t_rng ^= t_rng >> 7;
  t_rng ^= t_rng << 17;
  double u = static_cast<double>((t_rng >> 11) + 1) / 9007199254740993.0;  // (0, 1]
  return static_cast<int64_t>(-std::log(u) * static_cast<double>(kHeapSampleBytes)) + 1;
}

__attribute__((noinline)) void Sample(void* ptr, size_t size, int frames_to_skip) {
  BusyScope busy;
  // The CPU sampler's handler unwinds too, and the unwinder's caches are not
  // reentrant: no SIGPROF on this thread while it unwinds here.
  sigset_t prof, old;
  sigemptyset(&prof);
  sigaddset(&prof, SIGPROF);
  pthread_sigmask(SIG_BLOCK, &prof, &old);
  void* frames[kMaxDepth];
  int n = backtrace(frames, kMaxDepth);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  int skip = 1 + frames_to_skip;  // this function, then OnAlloc's callers
  std::vector<uintptr_t> stack;
  for (int i = skip; i < n; ++i) stack.push_back(reinterpret_cast<uintptr_t>(frames[i]));
  // Each sample stands for 1 / P(sampled) allocations of its size.
  double objects = 1.0 / (1.0 - std::exp(-static_cast<double>(size) / static_cast<double>(kHeapSampleBytes)));
  double bytes = objects * static_cast<double>(size);
  const std::vector<uintptr_t>* key = nullptr;
  {
    std::lock_guard lock(g_stacks_mu);
    auto it = g_stacks->try_emplace(std::move(stack)).first;
    it->second.alloc_objects += objects;
    it->second.alloc_bytes += bytes;
    it->second.inuse_objects += objects;
    it->second.inuse_bytes += bytes;
    key = &it->first;
  }
  Shard& shard = ShardOf(ptr);
  std::lock_guard lock(shard.mu);
  shard.live[ptr] = Live{key, objects, bytes};
  g_live.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void EnableHeapSampling() {
  BusyScope busy;
  static std::once_flag once;
  std::call_once(once, [] {
    // Never freed: frees may arrive until the very end of the process.
    g_stacks = new std::map<std::vector<uintptr_t>, StackStats>();
    g_shards = new std::array<Shard, kShards>();
    void* warm[4];
    backtrace(warm, 4);  // loads the unwinder before the first sample
    g_enabled.store(true, std::memory_order_release);
  });
}

bool HeapSamplingEnabled() { return g_enabled.load(std::memory_order_acquire); }

__attribute__((noinline)) void OnAlloc(void* ptr, size_t size, int frames_to_skip) {
  if (!g_enabled.load(std::memory_order_relaxed) || t_busy || ptr == nullptr) return;
  t_until_sample -= static_cast<int64_t>(size);
  if (t_until_sample > 0) return;
  bool started = t_started;
  t_started = true;
  t_until_sample = NextGap();
  // A thread's first countdown starts here rather than at a sample.
  if (started) {
    Sample(ptr, size, frames_to_skip);
    // Not a tail call: the sampler counts this frame when it skips frames.
    asm volatile("" ::: "memory");
  }
}

void OnFree(void* ptr) {
  if (ptr == nullptr || t_busy || g_live.load(std::memory_order_relaxed) == 0) return;
  if (!g_enabled.load(std::memory_order_acquire)) return;
  BusyScope busy;
  Live gone{};
  {
    Shard& shard = ShardOf(ptr);
    std::lock_guard lock(shard.mu);
    auto it = shard.live.find(ptr);
    if (it == shard.live.end()) return;
    gone = it->second;
    shard.live.erase(it);
  }
  g_live.fetch_sub(1, std::memory_order_relaxed);
  std::lock_guard lock(g_stacks_mu);
  // Keys are never erased, so the pointer is still valid.
  auto& stats = (*g_stacks)[*gone.stack];
  stats.inuse_objects -= gone.objects;
  stats.inuse_bytes -= gone.bytes;
}

std::vector<StackSample> HeapSamples() {
  if (!HeapSamplingEnabled()) return {};
  std::vector<std::pair<std::vector<uintptr_t>, StackStats>> copy;
  {
    BusyScope busy;  // the copy allocates while the lock is held
    std::lock_guard lock(g_stacks_mu);
    copy.assign(g_stacks->begin(), g_stacks->end());
  }
  std::vector<StackSample> out;
  out.reserve(copy.size());
  for (auto& [stack, st] : copy) {
    StackSample s;
    s.pcs = std::move(stack);
    s.values = {std::llround(st.alloc_objects), std::llround(st.alloc_bytes), std::llround(st.inuse_objects),
                std::llround(st.inuse_bytes)};
    out.push_back(std::move(s));
  }
  return out;
}

ProfileHeader HeapProfileHeader(int64_t time_unix_nanos, const char* default_type) {
  ProfileHeader h;
  h.sample_types = {
      {"alloc_objects", "count"}, {"alloc_space", "bytes"}, {"inuse_objects", "count"}, {"inuse_space", "bytes"}};
  h.period_type = {"space", "bytes"};
  h.period = kHeapSampleBytes;
  h.time_nanos = time_unix_nanos;
  h.default_sample_type = default_type;
  return h;
}

}  // namespace vbq::plugin::profiling
