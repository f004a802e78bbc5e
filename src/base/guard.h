// The body of a thread the plugin starts: what its work throws would end
// the whole process (std::terminate), so it is caught and logged instead.
#pragma once

#include <chrono>
#include <exception>
#include <string_view>
#include <thread>
#include <utility>

namespace vbq {

// Logs "<what> failed" with the exception's text at error level. Never
// throws.
void LogThreadFailure(std::string_view what, const std::exception_ptr& thrown) noexcept;

// Runs fn; an exception it throws is logged as "<what> failed" and
// swallowed. Returns whether fn returned normally.
template <typename Fn>
bool RunGuarded(std::string_view what, Fn&& fn) noexcept {
  try {
    std::forward<Fn>(fn)();
    return true;
  } catch (...) {
    LogThreadFailure(what, std::current_exception());
    return false;
  }
}

// For a service thread that must keep going (timers, watchers, pipe
// copiers): runs fn until it returns normally; after each throw, logged as
// "<what> failed", waits pause and runs it again.
template <typename Fn>
void RunRestarting(std::string_view what, Fn&& fn,
                   std::chrono::milliseconds pause = std::chrono::milliseconds(100)) noexcept {
  while (!RunGuarded(what, fn)) std::this_thread::sleep_for(pause);
}

}  // namespace vbq
