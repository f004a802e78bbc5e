#include "plugin/multiplex.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vbq::plugin::mux {

namespace {

enum FrameType : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
enum FrameFlag : uint16_t { kSyn = 0x1, kAck = 0x2, kFin = 0x4, kRst = 0x8 };
enum GoAwayCode : uint32_t { kNormal = 0, kProtocolError = 1 };
constexpr size_t kHeaderSize = 12;

struct Header {
  uint8_t version = 0;
  uint8_t type = 0;
  uint16_t flags = 0;
  uint32_t stream = 0;
  uint32_t length = 0;
};

void EncodeHeader(uint8_t* p, uint8_t type, uint16_t flags, uint32_t stream, uint32_t length) {
  p[0] = 0;
  p[1] = type;
  p[2] = static_cast<uint8_t>(flags >> 8);
  p[3] = static_cast<uint8_t>(flags);
  for (int i = 0; i < 4; ++i) {
    p[4 + i] = static_cast<uint8_t>(stream >> (24 - 8 * i));
    p[8 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
  }
}

Header DecodeHeader(const uint8_t* p) {
  Header h;
  h.version = p[0];
  h.type = p[1];
  h.flags = static_cast<uint16_t>((p[2] << 8) | p[3]);
  for (int i = 0; i < 4; ++i) {
    h.stream = (h.stream << 8) | p[4 + i];
    h.length = (h.length << 8) | p[8 + i];
  }
  return h;
}

// Whole writes and reads on a socket; false on any failure or end of file.
bool SendAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool RecvAll(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

int ConnectUnix(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno == EINTR) continue;
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string ExceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// One stream of a session, relayed to its own connection to the backend.
struct Stream {
  Stream(uint32_t stream_id, int backend_fd, uint32_t window)
      : id(stream_id), fd(backend_fd), recv_window(window), send_window(window) {}
  const uint32_t id;
  const int fd;  // closed by the session once both tasks have ended

  std::mutex mu;                // guards the fields below
  std::condition_variable cv;   // signalled when any of them changes
  std::string inbound;          // host bytes not yet written to the backend
  uint32_t recv_window;         // what the host may still send us
  uint64_t send_window;         // what we may still send the host
  bool remote_fin = false;      // the host sends no more
  bool reset = false;           // both directions ended at once

  std::thread to_backend;
  std::thread from_backend;
  int running = 0;  // tasks still running; guarded by the session's mutex
};

}  // namespace

// One session on one accepted connection. Run is the reading task; it starts
// the writing task, the keep-alive task and two tasks per stream, and joins
// them all before it returns. Frames go out through the writing task only, so
// that reading never waits on the connection: frames without payload are
// queued (ahead of data), a data frame's sender waits until it is written.
class Session {
 public:
  Session(int fd, const std::string& backend, const Limits& limits, log::Logger logger)
      : fd_(fd), backend_(backend), limits_(limits), logger_(std::move(logger)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Run() {
    std::string reason;
    bool protocol_error = false;
    try {
      writer_ = std::thread([this] { WriteLoop(); });
      keepalive_ = std::thread([this] { KeepAlive(); });
      reason = ReadLoop(&protocol_error);
    } catch (...) {
      reason = "internal error: " + ExceptionText(std::current_exception());
    }
    if (protocol_error) {
      logger_.Warn("multiplexed session protocol error", {"error", reason});
      WriteFrame(kGoAway, 0, 0, kProtocolError);
    } else {
      logger_.Debug("multiplexed session ended", {"reason", reason});
    }
    Teardown();
  }

  // From another task: says go away (code) and half-closes, so that the
  // host reads it before it sees the end; Run returns once the host closes
  // (or Abort is called).
  void Shutdown(uint32_t code) {
    WriteFrame(kGoAway, 0, 0, code);
    Flush(std::chrono::milliseconds(200));
    StopWriting();
    HalfClose();
  }

  // Ends the connection under every task: reads see the end, writes fail.
  void Abort() {
    std::lock_guard lock(mu_);
    if (!fd_closed_) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  // No frame goes out any more; waits a moment for one being written.
  void StopWriting() {
    std::unique_lock lock(out_mu_);
    out_broken_ = true;
    out_cv_.notify_all();
    out_cv_.wait_for(lock, std::chrono::milliseconds(200), [&] { return !writing_; });
  }

  void HalfClose() {
    std::lock_guard lock(mu_);
    if (!fd_closed_) ::shutdown(fd_, SHUT_WR);
  }

  // Reads and drops what the host still sends until it closes (or timeout):
  // closing on unread bytes could make the host lose our last frames.
  void Drain(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    char buf[16384];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
    }
  }

  // Queues a frame; one with payload is waited for until written. False once
  // the connection failed.
  bool WriteFrame(uint8_t type, uint16_t flags, uint32_t stream, uint32_t length, const char* payload = nullptr,
                  size_t n = 0) {
    std::string frame(kHeaderSize, '\0');
    EncodeHeader(reinterpret_cast<uint8_t*>(frame.data()), type, flags, stream, length);
    std::unique_lock lock(out_mu_);
    if (out_broken_) return false;
    if (n == 0) {
      // A host that stops reading while it keeps asking is dropped.
      if (control_.size() >= kMaxQueuedControl) {
        lock.unlock();
        Abort();
        return false;
      }
      control_.push_back(std::move(frame));
      out_cv_.notify_all();
      return true;
    }
    frame.append(payload, n);
    const uint64_t ticket = ++data_queued_;
    data_.push_back(std::move(frame));
    out_cv_.notify_all();
    out_cv_.wait(lock, [&] { return out_broken_ || data_written_ >= ticket; });
    return data_written_ >= ticket;
  }

  // Waits until the queued frames without payload went out (or timeout).
  void Flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(out_mu_);
    out_cv_.wait_for(lock, timeout, [&] { return out_broken_ || (control_.empty() && !writing_); });
  }

  void WriteLoop() {
    bool failed = false;
    try {
      std::unique_lock lock(out_mu_);
      for (;;) {
        out_cv_.wait(lock, [&] { return out_broken_ || !control_.empty() || !data_.empty(); });
        if (out_broken_) break;
        std::string chunk;
        bool data = false;
        if (!control_.empty()) {
          while (!control_.empty()) {
            chunk += control_.front();
            control_.pop_front();
          }
        } else {
          chunk.swap(data_.front());
          data_.pop_front();
          data = true;
        }
        writing_ = true;
        lock.unlock();
        const bool ok = SendAll(fd_, chunk.data(), chunk.size());
        lock.lock();
        writing_ = false;
        if (!ok) {
          failed = true;
          break;
        }
        if (data) ++data_written_;
        out_cv_.notify_all();
      }
    } catch (...) {
      logger_.Error("multiplexed session writer failed", {"error", ExceptionText(std::current_exception())});
      failed = true;
    }
    {
      std::lock_guard lock(out_mu_);
      out_broken_ = true;
      writing_ = false;
      control_.clear();
      data_.clear();
      out_cv_.notify_all();
    }
    if (failed) Abort();
  }

  // Returns why the session ended; protocol errors set *protocol_error.
  std::string ReadLoop(bool* protocol_error) {
    uint8_t raw[kHeaderSize];
    for (;;) {
      Reap();
      if (!RecvAll(fd_, raw, sizeof raw)) return "connection closed";
      Header h = DecodeHeader(raw);
      if (h.version != 0) {
        *protocol_error = true;
        return "unknown frame version " + std::to_string(h.version);
      }
      switch (h.type) {
        case kPing:
          if (h.stream != 0) break;
          if (h.flags & kSyn) {
            if (!WriteFrame(kPing, kAck, 0, h.length)) return "connection closed";
          } else if (h.flags & kAck) {
            std::lock_guard lock(mu_);
            ping_acked_ = h.length;
            cv_.notify_all();
          }
          continue;
        case kGoAway:
          if (h.length != kNormal) logger_.Debug("multiplexed session: host goes away", {"code", h.length});
          {
            std::lock_guard lock(mu_);
            remote_goaway_ = true;
          }
          continue;
        case kData:
        case kWindowUpdate:
          break;
        default:
          *protocol_error = true;
          return "unknown frame type " + std::to_string(h.type);
      }
      if (h.type == kPing) {
        *protocol_error = true;
        return "ping on a stream";
      }
      std::string error;
      if (!StreamFrame(h, &error)) {
        *protocol_error = !error.empty();
        return error.empty() ? "connection closed" : error;
      }
    }
  }

  // A data or window update frame. False ends the session: with *error set
  // for a protocol error, else because the connection closed.
  bool StreamFrame(const Header& h, std::string* error) {
    if (h.stream == 0) {
      *error = "stream frame on stream 0";
      return false;
    }
    // We never advertise more than the initial window.
    if (h.type == kData && h.length > limits_.window) {
      *error = "data frame beyond the receive window";
      return false;
    }
    std::shared_ptr<Stream> s;
    if (h.flags & kSyn) {
      if (h.stream % 2 == 0 || h.stream <= last_remote_id_) {
        *error = "stream id " + std::to_string(h.stream) + " not a new host stream";
        return false;
      }
      last_remote_id_ = h.stream;
      s = Open(h.stream);
      if (!s && !WriteFrame(kWindowUpdate, kRst, h.stream, 0)) return false;
    } else {
      std::lock_guard lock(mu_);
      if (auto it = streams_.find(h.stream); it != streams_.end()) s = it->second;
    }

    if (h.type == kData && h.length > 0) {
      scratch_.resize(h.length);
      if (!RecvAll(fd_, scratch_.data(), h.length)) return false;
      if (s) {
        std::lock_guard lock(s->mu);
        if (h.length > s->recv_window) {
          *error = "stream " + std::to_string(h.stream) + " overran its receive window";
          return false;
        }
        s->recv_window -= h.length;
        if (!s->reset && !s->remote_fin) s->inbound.append(scratch_);
        s->cv.notify_all();
      }
      // Data for a stream already ended is dropped.
    }
    if (!s) return true;
    if (h.type == kWindowUpdate && h.length > 0) {
      std::lock_guard lock(s->mu);
      s->send_window += h.length;
      if (s->send_window > UINT32_MAX) {
        *error = "stream " + std::to_string(h.stream) + " window beyond 4 GiB";
        return false;
      }
      s->cv.notify_all();
    }
    if (h.flags & kFin) {
      std::lock_guard lock(s->mu);
      s->remote_fin = true;
      s->cv.notify_all();
    }
    if (h.flags & kRst) ResetStream(*s, false);
    return true;
  }

  // A stream the host opens, relayed to a new backend connection; null when
  // refused (the caller answers RST).
  std::shared_ptr<Stream> Open(uint32_t id) {
    {
      std::lock_guard lock(mu_);
      if (remote_goaway_ || streams_.size() >= static_cast<size_t>(limits_.max_streams)) {
        logger_.Debug("multiplexed session: stream refused", {"stream", id, "open", streams_.size()});
        return nullptr;
      }
    }
    int bfd = ConnectUnix(backend_);
    if (bfd < 0) {
      logger_.Error("multiplexed session: cannot reach the gRPC server", {"error", std::strerror(errno)});
      return nullptr;
    }
    auto s = std::make_shared<Stream>(id, bfd, limits_.window);
    // The ACK goes out before any data of ours on the stream.
    if (!WriteFrame(kWindowUpdate, kAck, id, 0)) {
      ::close(bfd);
      return nullptr;
    }
    std::lock_guard lock(mu_);
    streams_[id] = s;
    try {
      s->to_backend = std::thread([this, s] { ToBackend(s); });
      ++s->running;
      s->from_backend = std::thread([this, s] { FromBackend(s); });
      ++s->running;
    } catch (const std::system_error& e) {
      logger_.Error("multiplexed session: cannot start a stream task", {"error", e.what()});
      ResetStream(*s, false);
      if (s->running == 0) {
        streams_.erase(id);
        ::close(bfd);
      }
      // A started task ends on the reset and reaps the stream.
      return s->running == 0 ? nullptr : s;
    }
    return s;
  }

  // Ends both directions of a stream at once; tell_host sends RST.
  void ResetStream(Stream& s, bool tell_host) {
    {
      std::lock_guard lock(s.mu);
      if (s.reset) return;
      s.reset = true;
      s.cv.notify_all();
    }
    ::shutdown(s.fd, SHUT_RDWR);
    if (tell_host) WriteFrame(kWindowUpdate, kRst, s.id, 0);
  }

  // Host bytes to the backend; the host's window is reopened as they leave.
  void ToBackend(const std::shared_ptr<Stream>& s) {
    try {
      std::string chunk;
      uint32_t consumed = 0;
      for (;;) {
        {
          std::unique_lock lock(s->mu);
          s->cv.wait(lock, [&] { return s->reset || s->remote_fin || !s->inbound.empty(); });
          if (s->reset) break;
          if (s->inbound.empty()) {
            lock.unlock();
            ::shutdown(s->fd, SHUT_WR);  // the host's FIN, after its last byte
            break;
          }
          chunk.swap(s->inbound);
          s->inbound.clear();
        }
        if (!SendAll(s->fd, chunk.data(), chunk.size())) {
          ResetStream(*s, true);
          break;
        }
        consumed += static_cast<uint32_t>(chunk.size());
        chunk.clear();
        if (consumed >= limits_.window / 2) {
          {
            std::lock_guard lock(s->mu);
            if (s->reset) break;
            s->recv_window += consumed;
          }
          if (!WriteFrame(kWindowUpdate, 0, s->id, consumed)) break;
          consumed = 0;
        }
      }
    } catch (...) {
      logger_.Error("multiplexed stream failed", {"error", ExceptionText(std::current_exception())});
      ResetStream(*s, true);
    }
    TaskEnded(s);
  }

  // Backend bytes to the host, never more than the host's window.
  void FromBackend(const std::shared_ptr<Stream>& s) {
    try {
      std::vector<char> buf(limits_.max_frame);
      for (;;) {
        size_t want = 0;
        {
          std::unique_lock lock(s->mu);
          s->cv.wait(lock, [&] { return s->reset || s->send_window > 0; });
          if (s->reset) break;
          want = static_cast<size_t>(std::min<uint64_t>(s->send_window, buf.size()));
        }
        ssize_t n = ::recv(s->fd, buf.data(), want, 0);
        if (n < 0 && errno == EINTR) continue;
        {
          std::lock_guard lock(s->mu);
          if (s->reset) break;
          if (n > 0) s->send_window -= static_cast<uint64_t>(n);
        }
        if (n == 0) {
          WriteFrame(kWindowUpdate, kFin, s->id, 0);
          break;
        }
        if (n < 0) {
          ResetStream(*s, true);
          break;
        }
        if (!WriteFrame(kData, 0, s->id, static_cast<uint32_t>(n), buf.data(), static_cast<size_t>(n))) break;
      }
    } catch (...) {
      logger_.Error("multiplexed stream failed", {"error", ExceptionText(std::current_exception())});
      ResetStream(*s, true);
    }
    TaskEnded(s);
  }

  void TaskEnded(const std::shared_ptr<Stream>& s) {
    std::lock_guard lock(mu_);
    if (--s->running > 0) return;
    if (auto it = streams_.find(s->id); it != streams_.end() && it->second == s) streams_.erase(it);
    finished_.push_back(s);
    cv_.notify_all();
  }

  // Joins the tasks of finished streams and closes their connections.
  void Reap() {
    std::vector<std::shared_ptr<Stream>> done;
    {
      std::lock_guard lock(mu_);
      done.swap(finished_);
    }
    for (auto& s : done) {
      if (s->to_backend.joinable()) s->to_backend.join();
      if (s->from_backend.joinable()) s->from_backend.join();
      ::close(s->fd);
    }
  }

  void KeepAlive() {
    try {
      std::unique_lock lock(mu_);
      uint32_t next = 0;
      while (!ending_) {
        if (cv_.wait_for(lock, limits_.keepalive_interval, [&] { return ending_; })) break;
        const uint32_t id = ++next;
        lock.unlock();
        bool sent = WriteFrame(kPing, kSyn, 0, id);
        lock.lock();
        if (!sent) break;
        if (!cv_.wait_for(lock, limits_.keepalive_timeout, [&] { return ending_ || ping_acked_ == id; })) {
          logger_.Warn("multiplexed session: keep-alive ping not answered, closing");
          lock.unlock();
          Abort();
          return;
        }
      }
    } catch (...) {
      logger_.Error("multiplexed keep-alive failed", {"error", ExceptionText(std::current_exception())});
    }
  }

  // Ends every stream and task; the connection is closed last.
  void Teardown() {
    std::vector<std::shared_ptr<Stream>> open;
    {
      std::lock_guard lock(mu_);
      ending_ = true;
      cv_.notify_all();
      for (auto& [id, s] : streams_) open.push_back(s);
    }
    Flush(std::chrono::milliseconds(200));  // a go away, say
    StopWriting();
    HalfClose();
    Drain(std::chrono::milliseconds(1000));
    Abort();
    if (writer_.joinable()) writer_.join();
    for (auto& s : open) ResetStream(*s, false);
    if (keepalive_.joinable()) keepalive_.join();
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return streams_.empty(); });
    }
    Reap();
    std::lock_guard lock(mu_);
    ::close(fd_);
    fd_closed_ = true;
  }

  const int fd_;
  const std::string backend_;
  const Limits limits_;
  const log::Logger logger_;

  // Frames waiting for the writing task.
  static constexpr size_t kMaxQueuedControl = 4096;
  std::mutex out_mu_;               // guards the fields below
  std::condition_variable out_cv_;  // frames queued or written, connection failed
  std::deque<std::string> control_;  // frames without payload, written first
  std::deque<std::string> data_;     // data frames, each with a waiting sender
  uint64_t data_queued_ = 0;
  uint64_t data_written_ = 0;
  bool writing_ = false;  // a frame is being written
  bool out_broken_ = false;  // the connection failed or the session ends
  std::thread writer_;

  std::mutex mu_;               // guards the fields below
  std::condition_variable cv_;  // pings answered, streams finished, ending
  std::map<uint32_t, std::shared_ptr<Stream>> streams_;
  std::vector<std::shared_ptr<Stream>> finished_;
  bool remote_goaway_ = false;
  bool ending_ = false;
  bool fd_closed_ = false;
  uint32_t ping_acked_ = 0;

  // Only the reading task touches these.
  uint32_t last_remote_id_ = 0;
  std::string scratch_;
  std::thread keepalive_;
};

class Relay {
 public:
  Relay(int listen_fd, std::string backend, Limits limits, log::Logger logger)
      : listen_fd_(listen_fd), backend_(std::move(backend)), limits_(limits), logger_(std::move(logger)) {}
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay() { Stop(); }

  Error Start() {
    if (::pipe2(wake_, O_CLOEXEC) != 0) return Errorf("multiplexer pipe: {}", std::strerror(errno));
    try {
      acceptor_ = std::thread([this] { AcceptLoop(); });
    } catch (const std::system_error& e) {
      return Errorf("multiplexer task: {}", e.what());
    }
    return {};
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    if (acceptor_.joinable()) {
      char b = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
      acceptor_.join();
    }
    std::list<Entry> sessions;
    {
      std::lock_guard lock(mu_);
      sessions.swap(sessions_);
    }
    for (Entry& e : sessions) e.session->Shutdown(kNormal);
    // Hosts close once they read the go away; the others are cut off.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (Entry& e : sessions) {
      while (!e.done->load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (!e.done->load()) e.session->Abort();
    }
    for (Entry& e : sessions) {
      if (e.thread.joinable()) e.thread.join();
    }
    ::close(listen_fd_);
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

 private:
  struct Entry {
    std::shared_ptr<Session> session;
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };

  void AcceptLoop() {
    try {
      for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int r = ::poll(fds, 2, 1000);
        ReapSessions();
        if (r < 0) {
          if (errno == EINTR) continue;
          logger_.Error("multiplexer poll", {"error", std::strerror(errno)});
          return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          // Out of descriptors: give the streams a moment to end.
          if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        Accept(c);
      }
    } catch (...) {
      logger_.Error("multiplexer accept loop failed", {"error", ExceptionText(std::current_exception())});
    }
  }

  void Accept(int c) {
    std::lock_guard lock(mu_);
    if (sessions_.size() >= static_cast<size_t>(limits_.max_sessions)) {
      logger_.Warn("multiplexer: too many sessions, connection closed", {"sessions", sessions_.size()});
      ::close(c);
      return;
    }
    // A host that stops reading must not hold a writer for ever.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limits_.keepalive_timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limits_.keepalive_timeout.count() % 1000) * 1000);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    Entry e;
    e.session = std::make_shared<Session>(c, backend_, limits_, logger_);
    e.done = std::make_shared<std::atomic<bool>>(false);
    try {
      e.thread = std::thread([session = e.session, done = e.done, logger = logger_] {
        try {
          session->Run();
        } catch (...) {
          logger.Error("multiplexed session failed", {"error", ExceptionText(std::current_exception())});
        }
        done->store(true);
      });
    } catch (const std::system_error& err) {
      logger_.Error("multiplexer: cannot start a session task", {"error", err.what()});
      ::close(c);
      return;
    }
    logger_.Debug("multiplexed session started");
    sessions_.push_back(std::move(e));
  }

  void ReapSessions() {
    std::list<Entry> done;
    {
      std::lock_guard lock(mu_);
      for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (it->done->load()) {
          done.splice(done.end(), sessions_, it++);
        } else {
          ++it;
        }
      }
    }
    for (Entry& e : done) e.thread.join();
  }

  const int listen_fd_;
  const std::string backend_;
  const Limits limits_;
  const log::Logger logger_;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;

  std::mutex mu_;  // guards sessions_, stopped_
  std::list<Entry> sessions_;
  bool stopped_ = false;
};

Multiplexer::Multiplexer(std::unique_ptr<Relay> relay) : relay_(std::move(relay)) {}

Multiplexer::~Multiplexer() { Stop(); }

void Multiplexer::Stop() {
  if (relay_) relay_->Stop();
}

Result<std::unique_ptr<Multiplexer>> Multiplexer::Start(int listen_fd, std::string backend_path, Limits limits,
                                                        log::Logger logger) {
  auto relay = std::make_unique<Relay>(listen_fd, std::move(backend_path), limits, std::move(logger));
  if (Error e = relay->Start(); !e.ok()) return Fail(e);
  return std::unique_ptr<Multiplexer>(new Multiplexer(std::move(relay)));
}

Result<int> ListenUnix(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) return Failf("socket path too long: {}", path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("socket: {}", std::strerror(errno));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0) {
    Error err = Errorf("listen unix {}: {}", path, std::strerror(errno));
    ::close(fd);
    return Fail(err);
  }
  return fd;
}

}  // namespace vbq::plugin::mux
