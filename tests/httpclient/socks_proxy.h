// A real secure SOCKS proxy for tests: a SOCKS5 server (dante) that logs
// every connection it passes, behind a TLS terminator that checks client
// certificates (stunnel), both on loopback and allowed to reach loopback
// only.
#pragma once

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "httpclient/test_env.h"
#include "model/host_config.h"

namespace vbq::httpclient::testing {

class SocksProxy {
 public:
  SocksProxy() {
    if (access("/usr/sbin/danted", X_OK) != 0 || access("/usr/bin/stunnel4", X_OK) != 0) return;
    available = true;
    const Pki& pki = Pki::Get();
    dir_ = TempDir("socks");
    socks_port_ = FreePort();
    tls_port = FreePort();
    std::ofstream(dir_ / "sockd.conf") << fmt::format(
        "logoutput: stderr\ninternal: 127.0.0.1 port = {}\nexternal: 127.0.0.1\n"
        "clientmethod: none\nsocksmethod: none\n"
        "client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}\n"
        "socks pass {{ from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect\n  log: connect disconnect }}\n"
        "socks block {{ from: 0.0.0.0/0 to: 0.0.0.0/0 }}\n",
        socks_port_);
    std::ofstream(dir_ / "stunnel.conf") << fmt::format(
        "foreground = yes\npid =\n[socks]\naccept = 127.0.0.1:{}\nconnect = 127.0.0.1:{}\n"
        "cert = {}\nkey = {}\nCAfile = {}\nverifyChain = yes\nrequireCert = yes\nsslVersionMin = TLSv1.3\n",
        tls_port, socks_port_, pki.server_cert, pki.server_key, pki.ca);
    pids_.push_back(Spawn({"/usr/sbin/danted", "-f", (dir_ / "sockd.conf").string()}, dir_ / "danted.log"));
    pids_.push_back(Spawn({"/usr/bin/stunnel4", (dir_ / "stunnel.conf").string()}, dir_ / "stunnel.log"));
    ready = WaitListening(socks_port_) && WaitListening(tls_port);
  }
  ~SocksProxy() {
    for (pid_t p : pids_) {
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  SocksProxy(const SocksProxy&) = delete;
  SocksProxy& operator=(const SocksProxy&) = delete;

  std::string Log() const { return ReadText(dir_ / "danted.log") + ReadText(dir_ / "stunnel.log"); }

  // The host's configuration of this proxy, with the first CA's client
  // certificate.
  model::VantoraCfg HostConfig() const {
    const Pki& pki = Pki::Get();
    return model::VantoraCfg(model::VantoraCfg::Map{
        {std::string(model::kProxyEnabledKey), "true"},
        {std::string(model::kProxyClientCertValKey), ReadText(pki.client_cert)},
        {std::string(model::kProxyClientKeyValKey), ReadText(pki.client_key)},
        {std::string(model::kProxyRootCAsValsKey), ReadText(pki.ca)},
        {std::string(model::kProxyAddressKey), fmt::format("127.0.0.1:{}", tls_port)},
        {std::string(model::kProxyServerNameKey), "proxy.test"},
    });
  }

  bool available = false;
  bool ready = false;
  int tls_port = 0;

 private:
  static pid_t Spawn(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    pid_t pid = fork();
    if (pid == 0) {
      FILE* f = std::fopen(log.c_str(), "w");
      dup2(fileno(f), 1);
      dup2(fileno(f), 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    return pid;
  }

  std::filesystem::path dir_;
  int socks_port_ = 0;
  std::vector<pid_t> pids_;
};

}  // namespace vbq::httpclient::testing
