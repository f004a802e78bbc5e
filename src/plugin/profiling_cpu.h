// The CPU sampler: a process-wide profiling timer delivers SIGPROF to the
// threads that use CPU, and the handler records their call stacks and
// profile labels into a preallocated ring that the collecting thread drains.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "plugin/profiling_pprof.h"

namespace vbq::plugin::profiling {

inline constexpr int kCpuSampleHz = 100;

// Returned while another collection runs: there is one timer per process.
extern const Error kCpuProfileBusy;

// Samples for duration and returns one sample per distinct stack and label
// set, valued in samples and CPU nanoseconds. Blocks the caller; stops
// early, with what it has, once stop (asked a few times a second) says so.
Result<std::vector<StackSample>> CollectCpuProfile(std::chrono::nanoseconds duration,
                                                   const std::function<bool()>& stop = nullptr);

ProfileHeader CpuProfileHeader(int64_t start_unix_nanos, int64_t duration_nanos);

}  // namespace vbq::plugin::profiling
