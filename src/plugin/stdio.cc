#include "plugin/stdio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/guard.h"
#include "plugin/recovery.h"

namespace vbq::plugin {

namespace {
constexpr size_t kChunk = 1024;
// Output nobody streams is kept up to this much; older chunks make room, so
// that writing to stdout never blocks the plugin.
constexpr size_t kMaxQueued = 4 << 20;
}  // namespace

StdioRedirect::~StdioRedirect() {
  // The copy tasks are detached and end with the process.
}

Error StdioRedirect::CreatePipes() {
  if (::pipe2(out_pipe_, O_CLOEXEC) != 0 || ::pipe2(err_pipe_, O_CLOEXEC) != 0) {
    return Error::New(std::strerror(errno));
  }
  return {};
}

Error StdioRedirect::Redirect() {
  std::fflush(stdout);
  std::fflush(stderr);
  if (::dup2(out_pipe_[1], 1) < 0 || ::dup2(err_pipe_[1], 2) < 0) {
    return Errorf("redirecting standard streams: {}", std::strerror(errno));
  }
  // Restarted after a throw: a copier that stopped would leave the pipe
  // full and every later write to the stream blocked.
  std::thread([this, fd = out_pipe_[0]] {
    RunRestarting("copying standard output", [&] { Copy(fd, ::plugin::StdioData::STDOUT); });
  }).detach();
  std::thread([this, fd = err_pipe_[0]] {
    RunRestarting("copying standard error", [&] { Copy(fd, ::plugin::StdioData::STDERR); });
  }).detach();
  return {};
}

void StdioRedirect::Copy(int fd, ::plugin::StdioData::Channel channel) {
  char buf[kChunk];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    ::plugin::StdioData data;
    data.set_channel(channel);
    data.set_data(buf, static_cast<size_t>(n));
    {
      std::lock_guard lock(mu_);
      queued_bytes_ += static_cast<size_t>(n);
      queue_.push_back(std::move(data));
      while (queued_bytes_ > kMaxQueued && queue_.size() > 1) {
        queued_bytes_ -= queue_.front().data().size();
        queue_.pop_front();
      }
    }
    cv_.notify_one();
  }
}

bool StdioRedirect::Next(::plugin::StdioData* out, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !queue_.empty(); })) return false;
  *out = std::move(queue_.front());
  queue_.pop_front();
  queued_bytes_ -= out->data().size();
  return true;
}

grpc::Status StdioService::StreamStdio(grpc::ServerContext* ctx, const google::protobuf::Empty*,
                                       grpc::ServerWriter<::plugin::StdioData>* writer) {
  return Guard([&] {
    ::plugin::StdioData data;
    while (!ctx->IsCancelled()) {
      if (!redirect_.Next(&data, std::chrono::milliseconds(100))) continue;
      if (data.data().empty()) continue;
      if (!writer->Write(data)) break;
    }
    return grpc::Status::OK;
  });
}

}  // namespace vbq::plugin
