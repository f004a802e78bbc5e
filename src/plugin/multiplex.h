// Stream multiplexing on the plugin's one listener. A host whose plugin
// client multiplexes opens a session on the Unix socket (12-byte frame
// headers, per-stream flow-control windows, keep-alive pings, go away) and
// runs its gRPC connections over streams of it. Each stream the host opens is
// relayed byte for byte to the gRPC server's own listener on a private
// socket, so TLS and HTTP/2 run over the stream exactly as over the socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/logger.h"
#include "base/result.h"

namespace vbq::plugin::mux {

struct Limits {
  // Sessions served at once; further connections are closed on accept.
  int max_sessions = 4;
  // Streams open at once per session; a further SYN is answered with RST.
  int max_streams = 64;
  // The receive window every stream starts with (and never exceeds).
  uint32_t window = 256 * 1024;
  // Largest data frame we send.
  uint32_t max_frame = 64 * 1024;
  // We ping every interval and end a session whose answer is late by more
  // than the time-out. A write blocked that long also ends it.
  std::chrono::milliseconds keepalive_interval{30000};
  std::chrono::milliseconds keepalive_timeout{30000};
};

class Relay;

// Accepts sessions on listen_fd (taken over: closed by Stop) and relays their
// streams to the Unix socket at backend_path. Thread-safe; Stop is idempotent.
class Multiplexer {
 public:
  static Result<std::unique_ptr<Multiplexer>> Start(int listen_fd, std::string backend_path, Limits limits,
                                                    log::Logger logger);
  ~Multiplexer();
  Multiplexer(const Multiplexer&) = delete;
  Multiplexer& operator=(const Multiplexer&) = delete;

  // Sends go away (normal) on every session, ends them and joins every task.
  void Stop();

 private:
  explicit Multiplexer(std::unique_ptr<Relay> relay);
  std::unique_ptr<Relay> relay_;
};

// A listening Unix stream socket at path (close-on-exec), or an error.
Result<int> ListenUnix(const std::string& path);

}  // namespace vbq::plugin::mux
