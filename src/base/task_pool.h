// Runs tasks at once on reused threads: a task never waits for another to
// finish (a new thread starts when none is idle), and idle threads are kept
// for a while so that request bursts do not pay for thread creation.
#pragma once

#include <cstddef>
#include <functional>

namespace vbq {

// Starts fn on an idle or new thread. fn must not throw (what it throws is
// logged and dropped).
void Go(std::function<void()> fn);

// Runs fn(0) .. fn(n-1) concurrently (the last on the calling thread) and
// returns when all have finished. What a call throws is thrown again
// here, once all have finished.
void RunConcurrently(size_t n, const std::function<void(size_t)>& fn);

}  // namespace vbq
