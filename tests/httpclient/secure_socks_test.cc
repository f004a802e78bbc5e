// The secure SOCKS proxy against a real SOCKS5 server (dante) behind a real
// TLS terminator that checks client certificates (stunnel).
#include "httpclient/secure_socks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "base/metrics.h"
#include "base/result.h"
#include "httpclient/client.h"
#include "httpclient/middleware.h"
#include "model/error_source.h"
#include "test_env.h"

namespace vbq::httpclient {
namespace {

using ::testing::HasSubstr;
using testing::Pki;
using testing::ReadText;

pid_t Spawn(const std::vector<std::string>& argv, const std::filesystem::path& log) {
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

class SecureSocksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (access("/usr/sbin/danted", X_OK) != 0 || access("/usr/bin/stunnel4", X_OK) != 0) return;
    const Pki& pki = Pki::Get();
    dir_ = new std::filesystem::path(testing::TempDir("socks"));
    socks_port_ = testing::FreePort();
    tls_port_ = testing::FreePort();
    std::ofstream(*dir_ / "sockd.conf") << fmt::format(
        "logoutput: stderr\ninternal: 127.0.0.1 port = {}\nexternal: 127.0.0.1\n"
        "clientmethod: none\nsocksmethod: none\n"
        "client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}\n"
        "socks pass {{ from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }}\n"
        "socks block {{ from: 0.0.0.0/0 to: 0.0.0.0/0 }}\n",
        socks_port_);
    std::ofstream(*dir_ / "stunnel.conf") << fmt::format(
        "foreground = yes\npid =\n[socks]\naccept = 127.0.0.1:{}\nconnect = 127.0.0.1:{}\n"
        "cert = {}\nkey = {}\nCAfile = {}\nverifyChain = yes\nrequireCert = yes\nsslVersionMin = TLSv1.3\n",
        tls_port_, socks_port_, pki.server_cert, pki.server_key, pki.ca);
    danted_ = Spawn({"/usr/sbin/danted", "-f", (*dir_ / "sockd.conf").string()}, *dir_ / "danted.log");
    stunnel_ = Spawn({"/usr/bin/stunnel4", (*dir_ / "stunnel.conf").string()}, *dir_ / "stunnel.log");
    ready_ = testing::WaitListening(socks_port_) && testing::WaitListening(tls_port_);
  }
  static void TearDownTestSuite() {
    for (pid_t p : {danted_, stunnel_}) {
      if (p > 0) {
        kill(p, SIGTERM);
        waitpid(p, nullptr, 0);
      }
    }
  }
  void SetUp() override {
    if (dir_ == nullptr) GTEST_SKIP() << "danted or stunnel4 missing: run scripts/setup.sh";
    ASSERT_TRUE(ready_) << "proxy did not start: " << ReadText(*dir_ / "danted.log") << ReadText(*dir_ / "stunnel.log");
    auto s = std::make_unique<httplib::Server>();
    s->Get("/hello", [](const httplib::Request&, httplib::Response& r) { r.set_content("hello", "text/plain"); });
    server_ = std::make_unique<testing::TestServer>(std::move(s));
  }

  static ProxyOptions Proxy(const std::string& cert, const std::string& key) {
    const Pki& pki = Pki::Get();
    model::ClientCfg cfg;
    cfg.client_cert_val = ReadText(cert);
    cfg.client_key_val = ReadText(key);
    cfg.root_cas_vals = {ReadText(pki.ca)};
    cfg.proxy_address = fmt::format("127.0.0.1:{}", tls_port_);
    cfg.server_name = "proxy.test";
    return ProxyOptions{.enabled = true,
                        .datasource_name = "ds",
                        .datasource_type = "bq",
                        .auth = ProxyAuthOptions{"uid", "proxy-s3cret"},
                        .client_cfg = cfg};
  }

  Result<std::string> Get(const ProxyOptions& p) {
    Options o;
    o.proxy_options = p;
    o.basic_auth = BasicAuthOptions{"u", "basic-s3cret"};
    o.header = {{"X-Api-Key", {"header-s3cret"}}};
    VBQ_ASSIGN_OR_RETURN(auto client, New(o));
    Request req{.url = fmt::format("http://127.0.0.1:{}/hello", server_->port)};
    VBQ_ASSIGN_OR_RETURN(auto resp, client->Do(req));
    return ReadAll(*resp.body);
  }

  static inline std::filesystem::path* dir_ = nullptr;
  static inline int socks_port_ = 0, tls_port_ = 0;
  static inline pid_t danted_ = -1, stunnel_ = -1;
  static inline bool ready_ = false;
  std::unique_ptr<testing::TestServer> server_;
};

double DialCount(const std::string& code) {
  auto& h = metrics::DefaultRegistry().Histogram({.name = "secure_socks_requests_duration",
                                                  .namespace_ = "vantora",
                                                  .help = "Duration of requests to the secure socks proxy"},
                                                 {"code", "datasource", "datasource_type"});
  auto* child = h.Get({code, "ds", "bq"});
  return child ? static_cast<double>(child->Count()) : 0;
}

TEST_F(SecureSocksTest, ThroughProxyAndItsFailures) {
  auto log = std::make_shared<testing::CapturedLog>();
  SetLogger(log::Logger(log, log::Level::kDebug));
  const Pki& pki = Pki::Get();
  std::vector<std::string> errors;

  // Over TLS with the trusted client certificate; connections are reused.
  double before = DialCount("0");
  auto body = Get(Proxy(pki.client_cert, pki.client_key));
  ASSERT_TRUE(body) << body.error().str();
  EXPECT_EQ(*body, "hello");
  EXPECT_EQ(DialCount("0"), before + 1);

  // Plain SOCKS5 when the host allows insecure dialing.
  ProxyOptions insecure = Proxy(pki.client_cert, pki.client_key);
  insecure.client_cfg =
      model::ClientCfg{.proxy_address = fmt::format("127.0.0.1:{}", socks_port_), .allow_insecure = true};
  body = Get(insecure);
  ASSERT_TRUE(body) << body.error().str();

  // The terminator refuses a certificate from another authority.
  auto refused = Get(Proxy(pki.rogue_cert, pki.rogue_key));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(model::HasSource(refused.error(), "downstream"));
  EXPECT_NE(As<NetOpError>(refused.error()), nullptr) << refused.error().str();
  errors.push_back(refused.error().str());

  // Nobody listens at the proxy address.
  ProxyOptions gone = Proxy(pki.client_cert, pki.client_key);
  gone.client_cfg->proxy_address = fmt::format("127.0.0.1:{}", testing::FreePort());
  double refused_before = DialCount("5");
  auto unreachable = Get(gone);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(model::HasSource(unreachable.error(), "downstream"));
  EXPECT_THAT(unreachable.error().str(), HasSubstr("connection refused"));
  EXPECT_EQ(DialCount("5"), refused_before + 1);
  errors.push_back(unreachable.error().str());

  // The proxy refuses the destination (its rules allow loopback only).
  std::string text = log->Text();
  EXPECT_THAT(text, HasSubstr("received opErr from dialer"));
  for (const std::string& secret : {std::string("proxy-s3cret"), std::string("basic-s3cret"),
                                    std::string("header-s3cret"), ReadText(pki.client_key).substr(40, 40)}) {
    EXPECT_THAT(text, ::testing::Not(HasSubstr(secret)));
    for (const auto& e : errors) EXPECT_THAT(e, ::testing::Not(HasSubstr(secret)));
  }
  SetLogger(log::Default());
}

TEST(SecureSocksConfigTest, ConfigurationErrors) {
  const Pki& pki = Pki::Get();
  auto base = [&] {
    model::ClientCfg c;
    c.client_cert_val = ReadText(pki.client_cert);
    c.client_key_val = ReadText(pki.client_key);
    c.proxy_address = "127.0.0.1:1";
    c.server_name = "proxy.test";
    return c;
  };
  struct Case {
    const char* name;
    std::function<void(model::ClientCfg&)> edit;
    std::string error;
  };
  std::vector<Case> cases = {
      {"no roots", [](auto&) {}, "instantiating tls dialer: one or more root ca are required"},
      {"root value not a certificate", [&](auto& c) { c.root_cas_vals = {ReadText(pki.client_key)}; },
       "instantiating tls dialer: root ca is invalid"},
      {"root file missing", [](auto& c) { c.root_cas = {"/nonexistent/ca.pem"}; },
       "instantiating tls dialer: open /nonexistent/ca.pem: No such file or directory"},
      {"root file not a certificate", [&](auto& c) { c.root_cas = {pki.client_key}; },
       "instantiating tls dialer: root ca is invalid"},
      {"key mismatch",
       [&](auto& c) {
         c.root_cas_vals = {ReadText(pki.ca)};
         c.client_key_val = ReadText(pki.rogue_key);
       },
       "instantiating tls dialer: tls: private key does not match public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::ClientCfg cfg = base();
    c.edit(cfg);
    auto d = NewSecureSocksProxyContextDialer(ProxyOptions{.enabled = true, .client_cfg = cfg});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().str(), c.error);
    EXPECT_THAT(d.error().str(), ::testing::Not(HasSubstr("PRIVATE KEY")));
  }
  unsetenv("VX_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS");
  EXPECT_EQ(NewSecureSocksProxyContextDialer(ProxyOptions{.enabled = true}).error(), kProxyNotEnabled);
  EXPECT_EQ(NewSecureSocksProxyContextDialer(ProxyOptions{.enabled = false, .client_cfg = base()}).error(),
            kProxyNotEnabled);

  // Completed from the environment.
  setenv("VX_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", "127.0.0.1:9", 1);
  setenv("VX_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "true", 1);
  auto filled = CompleteProxyOptions(ProxyOptions{.enabled = true});
  ASSERT_TRUE(filled.client_cfg);
  EXPECT_TRUE(filled.client_cfg->allow_insecure);
  EXPECT_EQ(filled.timeouts->timeout, std::chrono::seconds(30));
  setenv("VX_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "false", 1);
  EXPECT_FALSE(CompleteProxyOptions(ProxyOptions{.enabled = true}).client_cfg);
  unsetenv("VX_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED");
  unsetenv("VX_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE");
  EXPECT_FALSE(CompleteProxyOptions(ProxyOptions{.enabled = true}).client_cfg);  // TLS files missing
  unsetenv("VX_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS");

  EXPECT_EQ(DialErrorCode(MakeError<NetOpError>("socks connect", "a", 0, "x: unknown error TTL expired")), "6");
  EXPECT_EQ(DialErrorCode(MakeError<NetOpError>("socks connect", "a", 0, "x: unexpected EOF")), "eof_error");
  EXPECT_EQ(DialErrorCode(MakeError<NetOpError>("socks connect", "a", 0, "x: unknown error unknown code: 42")), "42");
  EXPECT_EQ(DialErrorCode(MakeError<NetOpError>("socks connect", "a", 0, "x: odd")), "socks_unknown_error");
  EXPECT_EQ(DialErrorCode(Error::New("plain")), "dial_error");
}

}  // namespace
}  // namespace vbq::httpclient
