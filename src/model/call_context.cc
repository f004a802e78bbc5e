#include "model/call_context.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/guard.h"
#include "base/trace.h"

namespace vbq::model {

namespace {

const ContextKey<GrpcMetadata> kMetadataKey("grpc metadata");

// The synchronous gRPC API tells a handler about a cancelled call only when
// asked, so one watcher polls the calls in flight and cancels the Context of
// those whose caller went away. It sleeps while no call is in flight.
// Thread-safe: Add and Remove may be called concurrently; once Remove
// returns, the call's server context is no longer touched.
class CancellationWatcher {
 public:
  static CancellationWatcher& Get() {
    static CancellationWatcher* w = new CancellationWatcher();
    return *w;
  }

  uint64_t Add(grpc::ServerContext* server_ctx, CancelFunc cancel) {
    std::lock_guard lock(mu_);
    uint64_t id = ++next_id_;
    calls_.emplace(id, Entry{server_ctx, std::move(cancel)});
    if (!started_) {
      started_ = true;
      std::thread([this] { RunRestarting("the call cancellation watcher", [this] { Run(); }); }).detach();
    }
    cv_.notify_one();
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    calls_.erase(id);
  }

 private:
  struct Entry {
    grpc::ServerContext* server_ctx;
    CancelFunc cancel;
  };

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !calls_.empty(); });
      std::vector<CancelFunc> cancelled;
      for (auto it = calls_.begin(); it != calls_.end();) {
        if (it->second.server_ctx->IsCancelled()) {
          cancelled.push_back(std::move(it->second.cancel));
          it = calls_.erase(it);
        } else {
          ++it;
        }
      }
      // Cancellation callbacks run without the lock: they may end calls.
      lock.unlock();
      for (auto& cancel : cancelled) cancel();
      lock.lock();
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
  }

  // Guards calls_, next_id_, started_; held while polling IsCancelled, so
  // that Remove waits for a poll of its call.
  std::mutex mu_;
  std::condition_variable cv_;  // signalled on Add
  std::unordered_map<uint64_t, Entry> calls_;
  uint64_t next_id_ = 0;
  bool started_ = false;
};

}  // namespace

const GrpcMetadata* IncomingMetadata(const Context& ctx) { return ctx.Value(kMetadataKey); }

CallContext::CallContext(grpc::ServerContext* server_ctx) {
  GrpcMetadata md;
  for (const auto& [k, v] : server_ctx->client_metadata())
    md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  // The server instrumentation registered the call's trace context (its
  // span, or the caller's) before the handler runs.
  Context traced =
      trace::CallTraceContext(static_cast<const grpc::ServerContextBase*>(server_ctx)).value_or(Context::Background());
  Context base = traced.WithValue(kMetadataKey, std::move(md));
  auto deadline = server_ctx->deadline();
  if (deadline != std::chrono::system_clock::time_point::max()) {
    auto remaining = deadline - std::chrono::system_clock::now();
    std::tie(ctx_, cancel_) = WithTimeout(base, std::chrono::duration_cast<Clock::duration>(remaining));
  } else {
    std::tie(ctx_, cancel_) = WithCancel(base);
  }
  watch_id_ = CancellationWatcher::Get().Add(server_ctx, cancel_);
}

CallContext::~CallContext() {
  CancellationWatcher::Get().Remove(watch_id_);
  cancel_();
}

}  // namespace vbq::model
