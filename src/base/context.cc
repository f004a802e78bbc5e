#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/guard.h"

namespace vbq {
namespace detail {

// Shared cancellation state of one cancellable context and everything
// derived from it without a new cancel scope. Thread-safe: every method may
// be called concurrently, except SetParentRegistration, which NewScope calls
// once before the state is shared.
class CancelState : public std::enable_shared_from_this<CancelState> {
 public:
  explicit CancelState(std::optional<Clock::time_point> deadline) : deadline_(deadline) {}

  ~CancelState() {
    // Stop listening to the parent; its callback only holds a weak pointer.
    parent_reg_.Release();
  }

  Error Err() {
    std::lock_guard lock(mu_);
    return err_;
  }

  std::optional<Clock::time_point> deadline() const { return deadline_; }

  void Cancel(const Error& err) {
    std::map<uint64_t, std::function<void()>> callbacks;
    {
      std::lock_guard lock(mu_);
      if (!err_.ok()) return;
      err_ = err;
      callbacks.swap(callbacks_);
      firing_ = std::this_thread::get_id();
    }
    cv_.notify_all();
    for (auto& [id, fn] : callbacks) fn();
    {
      std::lock_guard lock(mu_);
      firing_ = std::thread::id();
    }
    cv_.notify_all();
  }

  // Returns 0 when the state was already done (fn is then not stored).
  uint64_t Add(std::function<void()>& fn) {
    std::lock_guard lock(mu_);
    if (!err_.ok()) return 0;
    uint64_t id = ++next_id_;
    callbacks_.emplace(id, std::move(fn));
    return id;
  }

  void Remove(uint64_t id) {
    std::unique_lock lock(mu_);
    if (callbacks_.erase(id) > 0) return;
    // The callback may be running on another thread right now: wait for it,
    // so that its owner can free what it uses once this returns.
    cv_.wait(lock, [&] { return firing_ == std::thread::id() || firing_ == std::this_thread::get_id(); });
  }

  bool WaitFor(Clock::duration d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return !err_.ok(); });
  }

  void SetParentRegistration(Context::Registration reg) { parent_reg_ = std::move(reg); }

 private:
  std::mutex mu_;               // guards err_, callbacks_, next_id_, firing_
  std::condition_variable cv_;  // signalled when err_ is set and when firing_ clears
  Error err_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t next_id_ = 0;
  std::thread::id firing_;
  // Constant after construction.
  std::optional<Clock::time_point> deadline_;
  Context::Registration parent_reg_;  // set once by NewScope; released by the destructor
};

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  // The nearest cancel scope (inherited from the parent when not new here).
  std::shared_ptr<CancelState> state;
};

namespace {

// One thread fires every deadline of the process. Thread-safe: Schedule may
// be called concurrently.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Never destroyed: contexts may outlive static destruction.
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void Schedule(Clock::time_point when, std::weak_ptr<CancelState> state) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace(when, std::move(state));
      if (!started_) {
        started_ = true;
        std::thread([this] { RunRestarting("the deadline timer", [this] { Run(); }); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<CancelState> weak = std::move(first->second);
      queue_.erase(first);
      lock.unlock();
      if (auto state = weak.lock()) state->Cancel(kDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;               // guards queue_, started_
  std::condition_variable cv_;  // signalled when queue_ grows
  std::multimap<Clock::time_point, std::weak_ptr<CancelState>> queue_;
  bool started_ = false;
};

const std::shared_ptr<CancelState>& NoState() {
  static const std::shared_ptr<CancelState> none;
  return none;
}

}  // namespace
}  // namespace detail

Context Context::Background() {
  static const auto root = std::make_shared<const detail::ContextNode>();
  return Context(root);
}

const std::shared_ptr<detail::CancelState>& Context::state() const { return node_ ? node_->state : detail::NoState(); }

Context Context::WithValueRaw(const void* key, std::shared_ptr<const void> value) const {
  auto node = std::make_shared<detail::ContextNode>();
  node->parent = node_;
  node->key = key;
  node->value = std::move(value);
  node->state = state();
  return Context(std::move(node));
}

const void* Context::ValueRaw(const void* key) const {
  for (const detail::ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

Error Context::Err() const {
  const auto& s = state();
  return s ? s->Err() : Error();
}

std::optional<Clock::time_point> Context::Deadline() const {
  const auto& s = state();
  return s ? s->deadline() : std::nullopt;
}

bool Context::WaitFor(Clock::duration d) const {
  const auto& s = state();
  if (!s) {
    std::this_thread::sleep_for(d);
    return false;
  }
  return s->WaitFor(d);
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  const auto& s = state();
  if (!s) return {};
  uint64_t id = s->Add(fn);
  if (id == 0) {
    fn();
    return {};
  }
  return Registration(s, id);
}

Context::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() { Release(); }

void Context::Registration::Release() {
  if (state_ && id_ != 0) state_->Remove(id_);
  state_.reset();
  id_ = 0;
}

std::pair<Context, CancelFunc> Context::NewScope(const Context& parent, std::optional<Clock::time_point> deadline) {
  const auto& parent_state = parent.state();
  if (parent_state && parent_state->deadline() && (!deadline || *parent_state->deadline() < *deadline)) {
    deadline = parent_state->deadline();
  }
  auto state = std::make_shared<detail::CancelState>(deadline);
  auto node = std::make_shared<detail::ContextNode>();
  node->parent = parent.node_;
  node->state = state;
  std::weak_ptr<detail::CancelState> weak = state;
  // Propagate the parent's end (with its reason) to the child. Weak on both
  // sides: the parent's callback list must not keep either state alive.
  std::weak_ptr<detail::CancelState> parent_weak = parent_state;
  state->SetParentRegistration(parent.OnDone([weak, parent_weak] {
    auto s = weak.lock();
    auto p = parent_weak.lock();
    if (s && p) s->Cancel(p->Err());
  }));
  if (deadline && state->Err().ok()) {
    if (*deadline <= Clock::now()) {
      state->Cancel(kDeadlineExceeded);
    } else {
      detail::DeadlineTimer::Get().Schedule(*deadline, weak);
    }
  }
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(kCanceled);
  };
  return {Context(std::move(node)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) { return Context::NewScope(parent, std::nullopt); }

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  return Context::NewScope(parent, deadline);
}

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<detail::ContextNode>();
  node->parent = parent.node_;
  return Context(std::move(node));
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace vbq
