// Test fixtures for the HTTP client: a throw-away PKI made with the openssl
// tool at run time, local HTTP(S) servers, and a captured log.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"

namespace vbq::httpclient::testing {

inline std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::filesystem::path TempDir(const char* tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string("vbq-") + tag + "-XXXXXX")).string();
  return mkdtemp(tmpl.data());
}

// A CA, a server certificate for localhost/127.0.0.1, a client
// certificate, and a second CA with its own client certificate (which the
// first CA does not trust).
struct Pki {
  std::filesystem::path dir;
  std::string ca, server_cert, server_key, client_cert, client_key, other_ca, rogue_cert, rogue_key;

  static const Pki& Get() {
    static const Pki* pki = [] {
      auto* p = new Pki();
      p->dir = TempDir("pki");
      std::string d = p->dir.string();
      std::string script =
          "set -e; cd '" + d +
          "'; "
          "cat > ext.cnf <<'X'\nsubjectAltName=DNS:localhost,DNS:proxy.test,IP:127.0.0.1\nX\n"
          "mk_ca() { openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $1.key -out $1.pem "
          "-days 2 -subj /CN=$1 >/dev/null 2>&1; }; "
          "mk_leaf() { openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $1.key -out $1.csr "
          "-subj /CN=$1 >/dev/null 2>&1 && openssl x509 -req -in $1.csr -CA $2.pem -CAkey $2.key -CAcreateserial "
          "-days 2 -extfile ext.cnf -out $1.pem >/dev/null 2>&1; }; "
          "mk_ca ca; mk_ca other; mk_leaf server ca; mk_leaf client ca; mk_leaf rogue other";
      if (std::system(script.c_str()) != 0) std::abort();
      p->ca = (p->dir / "ca.pem").string();
      p->server_cert = (p->dir / "server.pem").string();
      p->server_key = (p->dir / "server.key").string();
      p->client_cert = (p->dir / "client.pem").string();
      p->client_key = (p->dir / "client.key").string();
      p->other_ca = (p->dir / "other.pem").string();
      p->rogue_cert = (p->dir / "rogue.pem").string();
      p->rogue_key = (p->dir / "rogue.key").string();
      return p;
    }();
    return *pki;
  }
};

inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool WaitListening(int port, int ms = 5000) {
  for (int i = 0; i < ms / 20; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A local server that remembers the requests it saw and the client ports
// (one per connection).
struct TestServer {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  std::mutex mu;
  std::set<int> client_ports;
  std::vector<httplib::Headers> seen;

  explicit TestServer(std::unique_ptr<httplib::Server> s) : server(std::move(s)) {
    server->set_keep_alive_max_count(100000);
    server->set_keep_alive_timeout(30);
    server->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu);
      client_ports.insert(req.remote_port);
      seen.push_back(req.headers);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port = server->bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server->listen_after_bind(); });
    while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~TestServer() {
    server->stop();
    thread.join();
  }
  httplib::Headers Last() {
    std::lock_guard lock(mu);
    return seen.empty() ? httplib::Headers{} : seen.back();
  }
  size_t Connections() {
    std::lock_guard lock(mu);
    return client_ports.size();
  }
};

// Log lines written while alive.
class CapturedLog : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
    text_ += '\n';
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace vbq::httpclient::testing
