// Context: an immutable, shared, cheap-to-derive request scope carrying
// values, cancellation and a deadline.
//
//   auto [ctx, cancel] = WithTimeout(parent, 5s);
//   auto reg = ctx.OnDone([&] { curl_abort(); });   // blocking I/O stops early
//   VBQ_RETURN_IF_ERROR(ctx.Err());               // kCanceled / kDeadlineExceeded
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace vbq {

using Clock = std::chrono::steady_clock;

// A typed key for context values; compare by address, so define each key
// once (as a global or a static) and share it.
template <typename T>
class ContextKey {
 public:
  explicit constexpr ContextKey(const char* name) : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  const char* name() const { return name_; }

 private:
  const char* name_;
};

namespace detail {
class CancelState;
struct ContextNode;
}  // namespace detail

class Context {
 public:
  // The root: never cancelled, no deadline, no values. A default-made
  // Context is the same.
  static Context Background();
  Context() = default;

  // Keeps a registered OnDone callback alive; destroying it unregisters the
  // callback and, when the callback is running on another thread, waits
  // for it to finish.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void Release();

   private:
    friend class Context;
    Registration(std::shared_ptr<detail::CancelState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    std::shared_ptr<detail::CancelState> state_;
    uint64_t id_ = 0;
  };

  // A derived context that carries value under key.
  template <typename T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    return WithValueRaw(&key, std::make_shared<const T>(std::move(value)));
  }

  // The nearest value stored under key, or nullptr.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(ValueRaw(&key));
  }

  // kCanceled after cancellation, kDeadlineExceeded after the deadline,
  // success otherwise.
  Error Err() const;
  bool Done() const { return !Err().ok(); }
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is done or d has passed; true when done.
  bool WaitFor(Clock::duration d) const;

  // Calls fn once when the context becomes done (at once, on this thread,
  // when it already is). A context that can never be done never calls it.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend Context WithoutCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, std::function<void()>> NewScope(const Context& parent,
                                                            std::optional<Clock::time_point> deadline);

  explicit Context(std::shared_ptr<const detail::ContextNode> node) : node_(std::move(node)) {}
  Context WithValueRaw(const void* key, std::shared_ptr<const void> value) const;
  const void* ValueRaw(const void* key) const;
  const std::shared_ptr<detail::CancelState>& state() const;

  std::shared_ptr<const detail::ContextNode> node_;
};

using CancelFunc = std::function<void()>;

// A child that is cancelled when cancel is called or the parent is done.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that is also done at the deadline (the earlier of its own and the parent's).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
// The parent's values without its cancellation or deadline: for work that
// outlives the request it serves but still belongs to it (its trace, its
// outgoing middlewares).
Context WithoutCancel(const Context& parent);

}  // namespace vbq
