// Sampled heap accounting: one allocation in about every kHeapSampleBytes
// allocated bytes has its call stack recorded, and the counts are scaled
// back up to estimates of all allocations. The process's allocation
// functions call OnAlloc and OnFree; they cost a thread-local countdown
// while sampling is on and one relaxed load while it is off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "plugin/profiling_pprof.h"

namespace vbq::plugin::profiling {

inline constexpr int64_t kHeapSampleBytes = 512 * 1024;

// Sampling starts once and stays on.
void EnableHeapSampling();
bool HeapSamplingEnabled();

// frames_to_skip: innermost frames that belong to the allocator.
void OnAlloc(void* ptr, size_t size, int frames_to_skip = 2);
void OnFree(void* ptr);

// Cumulative since sampling started: values are alloc_objects,
// alloc_space, inuse_objects, inuse_space.
std::vector<StackSample> HeapSamples();

// default_type: "inuse_space" for the heap profile, "alloc_space" for the
// allocations one.
ProfileHeader HeapProfileHeader(int64_t time_unix_nanos, const char* default_type);

}  // namespace vbq::plugin::profiling
