/*
 * Runs the relay's threads: one acceptor waits on the Unix listener and gives each accepted
 * connection its own thread, which dials the proxy and then copies bytes both ways until either
 * end closes or the relay stops. Every thread shares one State under its mutex: the set of open
 * descriptors, the map of live threads, and the ids of finished threads waiting to be joined.
 * Stopping is signalled by the stopping flag, a shutdown of every open descriptor, a cancelled
 * dial context and a byte on the wake pipe that every poll watches. The destructor then joins all
 * threads before it closes the listener and removes the socket directory.
 */
#include "bigquery/storage/proxy_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "base/context.h"

namespace vbq::bigquery::storage {

struct ProxyRelay::State {
  std::shared_ptr<httpclient::ProxyDialer> dialer;
  std::string host;
  int port = 0;
  size_t max_connections = 0;
  std::filesystem::path dir, path;
  int listener = -1;
  int wake[2] = {-1, -1};  // readable once the relay stops
  Context ctx = Context::Background();
  std::function<void()> cancel;

  std::mutex mu;
  bool stopping = false;
  std::set<int> fds;  // every open end of a relayed connection
  std::map<uint64_t, std::thread> threads;
  std::vector<uint64_t> finished;
  uint64_t next_id = 0;
  std::thread acceptor;

  // Blocks until the wake pipe or either descriptor has an event; fd_b < 0 drops it from the poll.
  // Returns true when the relay is stopping or poll fails other than by a signal. A hang-up or
  // error also counts as an event, so the recv that follows sees the end of the connection.
  bool Stopped(int fd_a, int fd_b, short* ra, short* rb) const {
    pollfd p[3] = {{wake[0], POLLIN, 0}, {fd_a, POLLIN, 0}, {fd_b, POLLIN, 0}};
    const nfds_t n = fd_b < 0 ? 2 : 3;
    while (::poll(p, n, -1) < 0) {
      if (errno != EINTR) return true;
    }
    if (p[0].revents != 0) return true;
    *ra = p[1].revents;
    if (rb != nullptr) *rb = p[2].revents;
    return false;
  }

  // Copies one read's worth from `from` to `to`; false once either end is
  // done.
  static bool Move(int from, int to) {
    // 64 KiB on the stack for each call; one read moves at most that much.
    char buf[65536];
    ssize_t n = ::recv(from, buf, sizeof buf, 0);
    // A signal during recv is not an end: the caller polls again.
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    for (ssize_t sent = 0; sent < n;) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE for the
      // process. The loop repeats because send may take fewer bytes than offered.
      ssize_t w = ::send(to, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      sent += w;
    }
    return true;
  }

  // Serves both directions from one thread. Either side closing or failing ends the whole
  // connection, not just that direction.
  void Pump(int app, int remote) {
    for (;;) {
      short ra = 0, rr = 0;
      if (Stopped(app, remote, &ra, &rr)) return;
      if (ra != 0 && !Move(app, remote)) return;
      if (rr != 0 && !Move(remote, app)) return;
    }
  }

  void Serve(uint64_t id, int app) {
    int remote = -1;
    try {
      // Dial runs under the relay's context, which the destructor cancels.
      auto dialed = dialer->Dial(ctx, host, port);
      if (dialed) {
        bool go = false;
        {
          // remote joins fds under the same lock the destructor holds while it sets stopping and
          // shuts descriptors down. Either the destructor's shutdown reaches remote, or stopping
          // is already set here and the pump is skipped.
          std::lock_guard lock(mu);
          remote = *dialed;
          fds.insert(remote);
          go = !stopping;
        }
        if (go) Pump(app, remote);
      }
      // A failed dial was logged by the dialer; gRPC sees the connection
      // close and reports the call's failure.
    } catch (...) {
      // Nothing may leave a relay thread; the connection just closes.
    }
    // Each descriptor leaves fds before it is closed and under the lock, so the destructor never
    // shuts down a number the process has since reused.
    std::lock_guard lock(mu);
    for (int fd : {app, remote}) {
      if (fd < 0) continue;
      fds.erase(fd);
      ::close(fd);
    }
    try {
      // Lets the acceptor's Reap join this thread; if the push fails, the entry stays in threads
      // and the destructor joins it.
      finished.push_back(id);
    } catch (...) {
      // Joined when the relay stops instead.
    }
  }

  // Joins outside the lock: a finishing thread still holds mu until Serve returns, so joining
  // under mu could wait forever.
  void Reap() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu);
      for (uint64_t id : finished) {
        if (auto it = threads.find(id); it != threads.end()) {
          done.push_back(std::move(it->second));
          threads.erase(it);
        }
      }
      finished.clear();
    }
    for (auto& t : done) t.join();
  }

  void Accept() {
    for (;;) {
      short ready = 0;
      if (Stopped(listener, -1, &ready, nullptr)) return;
      // Transient errors retry at once; any other error waits up to 100 ms on the wake pipe, so a
      // stop still ends the wait.
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors or the like: wait instead of spinning.
        if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
          pollfd p{wake[0], POLLIN, 0};
          ::poll(&p, 1, 100);
        }
        continue;
      }
      try {
        // Reaps first so threads that already finished do not count against max_connections.
        Reap();
        std::lock_guard lock(mu);
        if (stopping || threads.size() >= max_connections) {
          ::close(fd);
          continue;
        }
        fds.insert(fd);
        const uint64_t id = next_id++;
        try {
          // mu is held here, so the new thread cannot record itself finished before its map entry
          // exists.
          threads.emplace(id, std::thread(&State::Serve, this, id, fd));
        } catch (...) {
          // Removed from fds here, so the outer handler's close leaves no stale entry.
          fds.erase(fd);
          throw;
        }
      } catch (...) {
        ::close(fd);  // no thread to spare: this connection is refused
      }
    }
  }
};

ProxyRelay::ProxyRelay(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::shared_ptr<ProxyRelay>> ProxyRelay::Start(std::shared_ptr<httpclient::ProxyDialer> dialer,
                                                      std::string host, int port, int max_connections) {
  if (!dialer) return Fail(Error::New("bigquery storage: no proxy dialer"));
  auto s = std::make_unique<State>();
  s->dialer = std::move(dialer);
  s->host = std::move(host);
  s->port = port;
  // A limit below one is raised to one, so some connection can always be relayed.
  s->max_connections = static_cast<size_t>(std::max(max_connections, 1));
  auto [ctx, cancel] = WithCancel(Context::Background());
  s->ctx = ctx;
  s->cancel = cancel;
  // The relay exists before any resource is opened, so an early return runs the destructor, which
  // skips whatever is still unset (descriptors of -1, an empty directory, an acceptor that is not
  // joinable).
  auto relay = std::make_shared<ProxyRelay>(std::move(s));
  State& st = *relay->state_;

  std::error_code ec;
  // mkdtemp replaces the trailing XXXXXX in tmpl in place.
  std::string tmpl = (std::filesystem::temp_directory_path(ec) / "vbq-storage-XXXXXX").string();
  if (ec || ::mkdtemp(tmpl.data()) == nullptr) {
    return Fail(Errorf("bigquery storage: cannot make the proxy relay's directory: {}", std::strerror(errno)));
  }
  st.dir = tmpl;  // mode 0700: only this user reaches the socket
  st.path = st.dir / "s";
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string p = st.path.string();
  // sun_path must hold the path and its terminating NUL.
  if (p.size() >= sizeof a.sun_path) return Fail(Errorf("bigquery storage: relay socket path too long: {}", p));
  std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
  st.listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (st.listener < 0 || ::bind(st.listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(st.listener, 16) != 0 || ::pipe2(st.wake, O_CLOEXEC) != 0) {
    return Fail(Errorf("bigquery storage: cannot open the proxy relay: {}", std::strerror(errno)));
  }
  try {
    // &st stays valid for the acceptor's life: State lives on the heap under the relay, and the
    // destructor joins the acceptor before it frees State.
    st.acceptor = std::thread(&State::Accept, &st);
  } catch (const std::system_error& e) {
    return Fail(Errorf("bigquery storage: cannot start the proxy relay: {}", e.what()));
  }
  return relay;
}

ProxyRelay::~ProxyRelay() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    // Set under the lock together with the shutdowns; this pairs with the check in Serve.
    s.stopping = true;
    // Unblocks a relay thread stuck in a send or a receive.
    for (int fd : s.fds) ::shutdown(fd, SHUT_RDWR);
  }
  if (s.cancel) s.cancel();
  // The pipe is never read, so the byte keeps wake[0] readable for every poll, current or later.
  if (s.wake[1] >= 0) {
    char b = 1;
    while (::write(s.wake[1], &b, 1) < 0 && errno == EINTR) {
    }
  }
  // The acceptor is joined before threads is taken, so no thread can be added after the swap.
  if (s.acceptor.joinable()) s.acceptor.join();
  std::map<uint64_t, std::thread> left;
  {
    std::lock_guard lock(s.mu);
    left.swap(s.threads);
  }
  for (auto& [id, t] : left) t.join();
  // Closed only after every thread is joined, since their polls use the listener and the wake
  // pipe.
  for (int fd : {s.listener, s.wake[0], s.wake[1]}) {
    if (fd >= 0) ::close(fd);
  }
  std::error_code ec;
  if (!s.dir.empty()) std::filesystem::remove_all(s.dir, ec);
}

std::string ProxyRelay::Target() const { return "unix:" + state_->path.string(); }

}  // namespace vbq::bigquery::storage
