// The multiplexer in process, against an echo server as its backend: many
// streams of one session move data both ways at once under the windows, and
// stopping says go away to a session still open.
#include "plugin/multiplex.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vbq::plugin::mux {
namespace {

constexpr uint32_t kWindow = 256 * 1024;

// Sends until all n bytes are out and returns false on an error or a zero-byte send; MSG_NOSIGNAL
// turns a write to a closed peer into an error instead of SIGPIPE.
bool WriteAllFd(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads exactly n bytes and returns false on an error or when the peer closes first, which is also
// what ends the Host reader loop.
bool ReadAllFd(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::recv(fd, c, n, 0);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

int Dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Echoes every connection until its peer half-closes, then closes it.
class EchoServer {
 public:
  explicit EchoServer(const std::string& path) {
    auto fd = ListenUnix(path);
    EXPECT_TRUE(fd);
    fd_ = fd ? *fd : -1;
    // Accepts until accept fails, which the destructor causes by shutting the listening socket
    // down; each connection gets its own echo thread.
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        conns_.emplace_back([c] {
          char buf[8192];
          for (;;) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0 || !WriteAllFd(c, buf, static_cast<size_t>(n))) break;
          }
          ::close(c);
        });
      }
    });
  }
  // The accept thread must stop before conns_ is joined, and each connection thread ends only once
  // its peer stops sending or closes.
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    std::lock_guard lock(mu_);
    for (auto& t : conns_) t.join();
  }

 private:
  int fd_;
  std::thread thread_;
  std::mutex mu_;  // guards conns_
  std::vector<std::thread> conns_;
};

// The host's side of a session, minimal: honours the plugin's windows and
// reopens its own as it reads.
class Host {
 public:
  explicit Host(int fd) : fd_(fd), reader_([this] { Read(); }) {}
  ~Host() {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }

  // The 12-byte header holds a zero byte, the type, then flags, id and length, each big-endian.
  // Only type 0 carries a payload; for other types length is a value such as window credit.
  // write_mu_ keeps one frame's header and payload together when writers and the reader send at
  // once.
  void Frame(uint8_t type, uint16_t flags, uint32_t id, uint32_t length, const char* payload = nullptr) {
    uint8_t h[12] = {0, type, static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags)};
    for (int i = 0; i < 4; ++i) {
      h[4 + i] = static_cast<uint8_t>(id >> (24 - 8 * i));
      h[8 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
    }
    std::lock_guard lock(write_mu_);
    WriteAllFd(fd_, h, sizeof h);
    if (type == 0 && length > 0) WriteAllFd(fd_, payload, length);
  }

  void Open(uint32_t id) {
    {
      std::lock_guard lock(mu_);
      streams_[id];
    }
    Frame(1, 0x1, id, 0);
  }

  // Sends data within the plugin's window, then FIN.
  void Send(uint32_t id, const std::string& data) {
    size_t at = 0;
    while (at < data.size()) {
      uint32_t n = 0;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return streams_[id].send_window > 0 || closed_; });
        if (closed_) return;
        // Takes the smallest of the window, 16384 and what is left: with a window of 10000 and 1
        // MiB to go, 10000 bytes go out, and the next pass waits for credit from a type-1 frame.
        n = static_cast<uint32_t>(std::min<uint64_t>({streams_[id].send_window, 16384, data.size() - at}));
        streams_[id].send_window -= n;
      }
      Frame(0, 0, id, n, data.data() + at);
      at += n;
    }
    Frame(1, 0x4, id, 0);
  }

  // Waits for the plugin's FIN on id; the bytes received on it.
  std::optional<std::string> Received(uint32_t id) {
    std::unique_lock lock(mu_);
    // Returns nullopt after 60 seconds, or when the connection closed before the plugin's FIN
    // arrived.
    if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return streams_[id].fin || closed_; })) {
      return std::nullopt;
    }
    return streams_[id].fin ? std::optional(streams_[id].received) : std::nullopt;
  }

  // Waits up to 10 seconds for the close and returns the code of the last type-3 frame, or nullopt
  // if none came.
  std::optional<uint32_t> WaitClosed() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return closed_; });
    return go_away_;
  }

  bool overrun() {
    std::lock_guard lock(mu_);
    return overrun_;
  }

 private:
  struct Stream {
    uint64_t send_window = kWindow;
    uint32_t recv_window = kWindow;
    uint32_t unacked = 0;
    std::string received;
    bool fin = false;
  };

  void Read() {
    uint8_t h[12];
    std::vector<char> payload;
    while (ReadAllFd(fd_, h, sizeof h)) {
      const uint8_t type = h[1];
      const uint16_t flags = static_cast<uint16_t>((h[2] << 8) | h[3]);
      uint32_t id = 0, length = 0;
      for (int i = 0; i < 4; ++i) {
        id = (id << 8) | h[4 + i];
        length = (length << 8) | h[8 + i];
      }
      if (type == 0 && length > 0) {
        payload.resize(length);
        if (!ReadAllFd(fd_, payload.data(), length)) break;
      }
      // Type 2 with flag 0x1 is answered with flag 0x2 and the same length, and no stream state is
      // touched.
      if (type == 2) {
        if (flags & 0x1) Frame(2, 0x2, 0, length);
        continue;
      }
      std::optional<uint32_t> update;
      {
        std::lock_guard lock(mu_);
        if (type == 3) {
          go_away_ = length;
          continue;
        }
        Stream& s = streams_[id];
        if (type == 1) s.send_window += length;
        if (type == 0 && length > 0) {
          // overrun_ records data beyond the window this side opened; the window is clamped at
          // zero so it cannot wrap.
          if (length > s.recv_window) overrun_ = true;
          s.recv_window -= std::min(length, s.recv_window);
          s.received.append(payload.data(), length);
          s.unacked += length;
          // Credit goes back in batches: after 131072 unacknowledged bytes, for example eight
          // 16384-byte frames, one type-1 frame returns all of them.
          if (s.unacked >= kWindow / 2) {
            update = s.unacked;
            s.recv_window += s.unacked;
            s.unacked = 0;
          }
        }
        if (flags & 0x4) s.fin = true;
        cv_.notify_all();
      }
      if (update) Frame(1, 0, id, *update);
    }
    // Any read failure, including the one the destructor's shutdown causes, marks the session
    // closed and wakes every waiter.
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  const int fd_;
  std::mutex write_mu_;  // one frame at a time
  std::mutex mu_;        // guards the fields below
  std::condition_variable cv_;
  std::map<uint32_t, Stream> streams_;
  std::optional<uint32_t> go_away_;
  bool closed_ = false;
  bool overrun_ = false;
  std::thread reader_;  // last: starts once the rest is built
};

class MultiplexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vbq-mux-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    echo_ = std::make_unique<EchoServer>(dir_ + "/echo");
    // The multiplexer gets the listening socket that the host dials, with the echo socket as its
    // backend.
    auto fd = ListenUnix(dir_ + "/plugin");
    ASSERT_TRUE(fd) << fd.error().str();
    auto m = Multiplexer::Start(*fd, dir_ + "/echo", Limits{}, log::Logger(log::DefaultSink(), log::Level::kError));
    ASSERT_TRUE(m) << m.error().str();
    mux_ = std::move(*m);
  }
  void TearDown() override {
    // Stop runs before the echo server is destroyed, because that destructor joins connection
    // threads that end only when their peer stops.
    if (mux_) mux_->Stop();
    echo_.reset();
    std::system(("rm -rf " + dir_).c_str());
  }
  std::string dir_;
  std::unique_ptr<EchoServer> echo_;
  std::unique_ptr<Multiplexer> mux_;
};

TEST_F(MultiplexTest, ManyStreamsBothWaysAtOnce) {
  Host host(Dial(dir_ + "/plugin"));
  constexpr int kStreams = 8;
  std::vector<std::string> sent(kStreams);
  std::vector<std::thread> writers;
  for (int i = 0; i < kStreams; ++i) {
    // Ids are odd, 1 to 15, and sizes are 1 MiB plus 77 bytes per index; the byte pattern depends
    // on offset and stream, so misrouted or reordered chunks show up.
    const uint32_t id = 1 + 2 * static_cast<uint32_t>(i);
    sent[i].resize(1024 * 1024 + 77 * i);
    for (size_t j = 0; j < sent[i].size(); ++j) sent[i][j] = static_cast<char>((j * 31 + i) & 0xff);
    host.Open(id);
    // All writers run at once, each blocking on its window while the reader returns credit; each
    // stream needs four full windows.
    writers.emplace_back([&host, &sent, i, id] { host.Send(id, sent[i]); });
  }
  for (auto& w : writers) w.join();
  for (int i = 0; i < kStreams; ++i) {
    auto got = host.Received(1 + 2 * static_cast<uint32_t>(i));
    ASSERT_TRUE(got) << "stream " << i;
    EXPECT_TRUE(*got == sent[i]) << "stream " << i << ": " << got->size() << " bytes";
  }
  EXPECT_FALSE(host.overrun());
}

TEST_F(MultiplexTest, StopSaysGoAwayToOpenSessions) {
  Host host(Dial(dir_ + "/plugin"));
  host.Open(1);
  // Send returns after its FIN, so Received then waits for the echoed 100000 bytes.
  std::thread([&host] { host.Send(1, std::string(100000, 'x')); }).join();
  ASSERT_TRUE(host.Received(1));
  mux_->Stop();
  // Stopping while the session is open must send a type-3 frame with code 0 before the connection
  // closes.
  EXPECT_EQ(host.WaitClosed(), 0u);
}

}  // namespace
}  // namespace vbq::plugin::mux
