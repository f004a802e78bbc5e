// The plugin's standard output and standard error, redirected into pipes
// after the handshake and offered to the host through plugin.GRPCStdio.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "base/result.h"
#include "plugin/stdio.grpc.pb.h"

namespace vbq::plugin {

// CreatePipes and Redirect run once, in that order, on the serving thread;
// afterwards Next may be called concurrently with the two copy tasks.
class StdioRedirect {
 public:
  StdioRedirect() = default;
  StdioRedirect(const StdioRedirect&) = delete;
  StdioRedirect& operator=(const StdioRedirect&) = delete;
  ~StdioRedirect();

  // Creates the two pipes.
  Error CreatePipes();
  // Points fd 1 and 2 at the pipes and starts the copy tasks.
  Error Redirect();

  // Waits up to timeout for a chunk; false when there is none.
  bool Next(::plugin::StdioData* out, std::chrono::milliseconds timeout);

 private:
  void Copy(int fd, ::plugin::StdioData::Channel channel);

  // Constant after CreatePipes.
  int out_pipe_[2] = {-1, -1};
  int err_pipe_[2] = {-1, -1};
  std::mutex mu_;               // guards queue_, queued_bytes_
  std::condition_variable cv_;  // signalled when queue_ grows
  std::deque<::plugin::StdioData> queue_;
  size_t queued_bytes_ = 0;
};

class StdioService final : public ::plugin::GRPCStdio::Service {
 public:
  explicit StdioService(StdioRedirect& redirect) : redirect_(redirect) {}
  grpc::Status StreamStdio(grpc::ServerContext* ctx, const google::protobuf::Empty* req,
                           grpc::ServerWriter<::plugin::StdioData>* writer) override;

 private:
  StdioRedirect& redirect_;
};

}  // namespace vbq::plugin
