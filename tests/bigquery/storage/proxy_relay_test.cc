// The relay that carries the Storage Read channel through the proxy
// dialer: bytes both ways, a bounded number of connections, a failed dial,
// and a stop that ends live connections and removes its socket.
#include "bigquery/storage/proxy_relay.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace vbq::bigquery::storage {
namespace {

// Each dial is one end of a socket pair; the test holds the far end.
class PairDialer final : public httpclient::ProxyDialer {
 public:
  Result<int> Dial(const Context&, const std::string& host, int port) override {
    std::lock_guard lock(mu);
    dialed.push_back(host + ":" + std::to_string(port));
    if (fail) return Fail(Error::New("socks connect: connection refused"));
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return Fail(Error::New("socketpair"));
    far.push_back(sv[1]);
    return sv[0];
  }
  Result<uint16_t> DialRelay(const Context&, const std::string&, int) override { return Fail(Error::New("unused")); }
  ~PairDialer() override {
    for (int fd : far) ::close(fd);
  }
  int Far(size_t i) {
    for (int n = 0; n < 500; ++n) {
      {
        std::lock_guard lock(mu);
        if (far.size() > i) return far[i];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  std::mutex mu;
  bool fail = false;
  std::vector<std::string> dialed;
  std::vector<int> far;
};

int Connect(const std::string& target) {
  const std::string path = target.substr(5);  // unix:
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// What one receive brings ("" at the end of the stream).
std::string Receive(int fd) {
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

void Send(int fd, std::string_view s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }

TEST(ProxyRelay, RelaysBothWaysToTheOneDestination) {
  auto dialer = std::make_shared<PairDialer>();
  auto relay = ProxyRelay::Start(dialer, "storage.test", 443);
  ASSERT_TRUE(relay) << relay.error().str();
  const std::string target = (*relay)->Target();
  ASSERT_TRUE(target.starts_with("unix:"));
  // Only this user may reach the socket.
  struct stat st{};
  ASSERT_EQ(::stat(std::filesystem::path(target.substr(5)).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  int c = Connect(target);
  ASSERT_GE(c, 0);
  Send(c, "hello");
  int far = dialer->Far(0);
  ASSERT_GE(far, 0);
  EXPECT_EQ(Receive(far), "hello");
  Send(far, "world");
  EXPECT_EQ(Receive(c), "world");
  // The far end closing closes the client's connection.
  ::close(far);
  {
    std::lock_guard lock(dialer->mu);
    dialer->far.clear();
  }
  EXPECT_EQ(Receive(c), "");
  ::close(c);
  EXPECT_EQ(dialer->dialed, std::vector<std::string>{"storage.test:443"});
}

TEST(ProxyRelay, ConnectionsPastTheBoundAndFailedDialsAreClosed) {
  auto dialer = std::make_shared<PairDialer>();
  auto relay = ProxyRelay::Start(dialer, "storage.test", 443, 2);
  ASSERT_TRUE(relay) << relay.error().str();
  std::vector<int> live;
  for (size_t i = 0; i < 2; ++i) {
    int c = Connect((*relay)->Target());
    ASSERT_GE(c, 0);
    live.push_back(c);
    Send(c, "x");
    ASSERT_EQ(Receive(dialer->Far(i)), "x");
  }
  int extra = Connect((*relay)->Target());
  ASSERT_GE(extra, 0);
  EXPECT_EQ(Receive(extra), "");  // closed on accept
  ::close(extra);
  // Once one ends (its thread sees the close at once), a new one is taken.
  ::close(live[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  live[0] = Connect((*relay)->Target());
  ASSERT_GE(live[0], 0);
  Send(live[0], "y");
  EXPECT_EQ(Receive(dialer->Far(2)), "y");

  dialer->fail = true;
  int refused = Connect((*relay)->Target());
  ASSERT_GE(refused, 0);
  EXPECT_EQ(Receive(refused), "");
  ::close(refused);

  // Stopping ends the live connections and removes the socket.
  const std::string path = (*relay)->Target().substr(5);
  auto start = std::chrono::steady_clock::now();
  relay->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  for (int c : live) {
    EXPECT_EQ(Receive(c), "");
    ::close(c);
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path).parent_path()));
}

}  // namespace
}  // namespace vbq::bigquery::storage
