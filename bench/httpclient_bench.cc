// Cost of our outgoing HTTP client against the curl command-line tool: the
// same 10,000 small GETs over one kept-alive connection to a local server,
// once through one Client and once through one curl process given every
// URL in a config file. Medians of interleaved runs.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "httpclient/client.h"

namespace {

using vbq::bench::Median;
using namespace vbq;
using namespace vbq::httpclient;

// Each run sends this many GETs through the client, and the curl config below lists the same URL
// this many times, so both sides do equal work.
constexpr int kRequests = 10'000;
constexpr int kRuns = 5;

// A minimal keep-alive HTTP/1.1 server: one thread per connection, a fixed
// small answer per request head. Cheap enough not to hide client costs.
class TinyServer {
 public:
  // The address is zeroed, so its port is 0 and the kernel binds a free loopback port; getsockname
  // then reads back the port actually chosen.
  TinyServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The accept loop runs on a detached thread until accept fails, and it gives each connection
    // its own detached Serve thread, so a kept-alive connection never waits on another one.
    std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread(Serve, c).detach();
      }
    }).detach();
  }
  int port() const { return port_; }

 private:
  // Bytes pile up in `in` across reads; each complete request head, ended by a blank line, is cut
  // off and answered once, so two heads arriving in one read get two answers. Request bodies are
  // not parsed, which suits body-less GETs.
  static void Serve(int c) {
    // The Content-Length of 2 matches the "ok" body; the size passed to send drops the string's
    // trailing NUL. MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising
    // SIGPIPE.
    static const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";
    std::string in;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      size_t pos;
      while ((pos = in.find("\r\n\r\n")) != std::string::npos) {
        in.erase(0, pos + 4);
        if (::send(c, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL) < 0) break;
      }
    }
    ::close(c);
  }
  int fd_;
  int port_;
};

double SecondsOf(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  TinyServer server;
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/q";
  auto client = New();
  if (!client) {
    std::fprintf(stderr, "httpclient_bench: %s\n", client.error().str().c_str());
    return 1;
  }
  // mkstemp replaces the XXXXXX with a unique suffix and creates the file; the ofstream reopens it
  // by that path, and the descriptor is closed once the writes are done.
  char cfg_path[] = "/tmp/vbq-httpclient-bench-XXXXXX";
  int cfg_fd = mkstemp(cfg_path);
  {
    std::ofstream cfg(cfg_path);
    // Each url is paired with an output line, so one curl process fetches every URL in turn,
    // writes each body to /dev/null and can reuse one connection.
    for (int i = 0; i < kRequests; ++i) cfg << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  }
  ::close(cfg_fd);
  std::string curl_cmd = std::string("curl -s -K ") + cfg_path;

  std::vector<double> ours, theirs;
  for (int run = 0; run < kRuns; ++run) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) {
      // The body is read to the end, so each timed request includes receiving its payload, as curl
      // does when it writes it out; any error or non-200 status ends the benchmark.
      auto resp = (*client)->Get(Context::Background(), url);
      if (!resp || resp->status != 200 || !ReadAll(*resp->body)) {
        std::fprintf(stderr, "httpclient_bench: request failed\n");
        return 1;
      }
    }
    ours.push_back(SecondsOf(std::chrono::steady_clock::now() - start));
    start = std::chrono::steady_clock::now();
    // The curl time includes starting the process and reading its config, so that cost is part of
    // what is compared.
    if (std::system(curl_cmd.c_str()) != 0) {
      std::fprintf(stderr, "httpclient_bench: curl failed\n");
      return 1;
    }
    theirs.push_back(SecondsOf(std::chrono::steady_clock::now() - start));
  }
  ::unlink(cfg_path);
  // A ratio below 1 means the client beat curl. For example, 0.5 s against 0.6 s gives 0.833.
  double a = Median(ours), b = Median(theirs);
  std::printf("httpclient: %d GETs over one client / same GETs by the curl tool = %.4f (target <= 1.2)\n", kRequests,
              a / b);
  std::fprintf(stderr, "httpclient_bench: client %.1f us/request, curl %.1f us/request\n", a / kRequests * 1e6,
               b / kRequests * 1e6);
  return 0;
}
