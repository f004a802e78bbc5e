#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/metrics.h"
#include "base/result.h"
#include "httpclient/client.h"
#include "httpclient/middleware.h"
#include "model/context_values.h"
#include "model/error_source.h"
#include "model/host_config.h"
#include "test_env.h"

namespace vbq::httpclient {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::Pki;
using testing::ReadText;
using testing::TestServer;

void Routes(httplib::Server& s) {
  s.Get("/hello", [](const httplib::Request&, httplib::Response& r) { r.set_content("hello", "text/plain"); });
  s.Get("/twenty",
        [](const httplib::Request&, httplib::Response& r) { r.set_content("01234567890123456789", "text/plain"); });
  s.Get("/slow", [](const httplib::Request&, httplib::Response& r) {
    std::this_thread::sleep_for(2s);
    r.set_content("late", "text/plain");
  });
}

std::unique_ptr<TestServer> HttpsServer(bool require_client_cert = false) {
  const Pki& pki = Pki::Get();
  auto s = std::make_unique<httplib::SSLServer>(pki.server_cert.c_str(), pki.server_key.c_str(),
                                                require_client_cert ? pki.ca.c_str() : nullptr);
  Routes(*s);
  return std::make_unique<TestServer>(std::move(s));
}

std::unique_ptr<TestServer> HttpServer() {
  auto s = std::make_unique<httplib::Server>();
  Routes(*s);
  return std::make_unique<TestServer>(std::move(s));
}

Options TrustingOptions() {
  Options o;
  o.tls = TLSOptions{.ca_certificate = ReadText(Pki::Get().ca)};
  return o;
}

std::string Url(const TestServer& s, const char* path, const char* scheme = "https") {
  return fmt::format("{}://127.0.0.1:{}{}", scheme, s.port, path);
}

Result<std::string> Fetch(const Client& c, Request& req) {
  VBQ_ASSIGN_OR_RETURN(auto resp, c.Do(req));
  return ReadAll(*resp.body);
}

// ---- Options from settings -------------------------------------------------------

TEST(HTTPClientOptionsTest, ReadsSettings) {
  model::DataSourceInstanceSettings s{.uid = "uid1", .type = "bq", .name = "BQ"};
  s.basic_auth_enabled = true;
  s.basic_auth_user = "alice";
  s.user = "bob";
  s.json_data = R"({"timeout": 12.9, "dialTimeout": "7", "httpMaxIdleConns": 5,
    "httpHeaderName1": "X-One", "httpHeaderName2": "X-Two", "httpHeaderName4": "X-Four",
    "tlsAuthWithCACert": true, "serverName": "bq.local", "enableSecureSocksProxy": false})";
  s.decrypted_secure_json_data = {{"basicAuthPassword", "pw1"},
                                  {"password", "pw2"},
                                  {"httpHeaderValue1", "v1"},
                                  {"tlsCACert", "CA"},
                                  {"tlsClientKey", "KEY"}};
  model::VantoraCfg cfg({{std::string(model::kFeatureTogglesKey), "pluginsForceTls13"},
                         {std::string(model::kProxyEnabledKey), "true"},
                         {std::string(model::kProxyAddressKey), "127.0.0.1:1"}});
  auto o = HTTPClientOptions(model::WithVantoraConfig(Context::Background(), cfg), s);
  ASSERT_TRUE(o) << o.error().str();
  EXPECT_EQ(o->timeouts->timeout, 12s);       // fraction dropped
  EXPECT_EQ(o->timeouts->dial_timeout, 10s);  // wrong type keeps the default
  EXPECT_EQ(o->timeouts->max_idle_conns, 5);
  EXPECT_EQ(o->timeouts->idle_conn_timeout, 90s);
  EXPECT_EQ(o->basic_auth->user, "alice");
  EXPECT_EQ(o->basic_auth->password, "pw1");
  // Header 2 has no value; the walk stops at the first missing name (3).
  EXPECT_EQ(o->header, (HTTPHeader{{"X-One", {"v1"}}}));
  ASSERT_TRUE(o->tls);
  EXPECT_EQ(o->tls->server_name, "bq.local");
  EXPECT_EQ(o->tls->ca_certificate, "CA");
  EXPECT_EQ(o->tls->client_key, "KEY");
  EXPECT_EQ(o->tls->min_version, kTLS13);
  EXPECT_EQ(o->tls->max_version, kTLS13);
  EXPECT_FALSE(o->proxy_options);  // the data source did not opt in
  EXPECT_EQ(o->labels.at("datasource_uid"), "uid1");
  EXPECT_EQ(o->custom_options.at("vantoraSecureData")["password"], "pw2");

  s.basic_auth_enabled = false;
  s.json_data = R"({"enableSecureSocksProxy": true, "keepAlive": 3})";
  o = HTTPClientOptions(model::WithVantoraConfig(Context::Background(), cfg), s);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->basic_auth->user, "bob");
  EXPECT_EQ(o->basic_auth->password, "pw2");
  EXPECT_FALSE(o->tls->ca_certificate.size());
  ASSERT_TRUE(o->proxy_options);
  EXPECT_TRUE(o->proxy_options->enabled);
  EXPECT_EQ(o->proxy_options->auth->username, "uid1");
  EXPECT_EQ(o->proxy_options->timeouts->keep_alive, 3s);
  EXPECT_EQ(o->proxy_options->client_cfg->proxy_address, "127.0.0.1:1");

  s.json_data = "{not json";
  EXPECT_FALSE(HTTPClientOptions(Context::Background(), s));
}

// ---- Middleware chain ----------------------------------------------------------

MiddlewarePtr Tag(std::string name, std::vector<std::string>* trace) {
  return NamedMiddleware(name, [name, trace](const Options&, RequestSender next) -> RequestSender {
    return [name, trace, next](Request& r) {
      trace->push_back(name);
      return next(r);
    };
  });
}

TEST(MiddlewareChainTest, FirstIsOutermostAndNamesAreUnique) {
  std::vector<std::string> trace;
  RequestSender final = [&](Request&) -> Result<Response> {
    trace.push_back("transport");
    return Response{.status = 204};
  };
  auto chain = BuildChain(
      {}, {Tag("a", &trace), UnnamedMiddleware([](const Options&, RequestSender n) { return n; }), Tag("b", &trace)},
      final);
  ASSERT_TRUE(chain);
  Request r;
  ASSERT_TRUE((*chain)(r));
  EXPECT_EQ(trace, (std::vector<std::string>{"a", "b", "transport"}));

  auto dup = BuildChain({}, {Tag("a", &trace), Tag("a", &trace)}, final);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().str(), "middleware with name a already exists");

  Options o;
  o.middlewares = {Tag("x", &trace), Tag("x", &trace)};
  EXPECT_FALSE(New(o));
  EXPECT_EQ(New(std::vector<Options>{{}, {}}).error().str(), "only an empty or one Options is valid as argument");
}

TEST(MiddlewareChainTest, CallerListReplacesDefaultsAndContextAddsMore) {
  auto server = HttpServer();
  std::vector<std::string> trace;
  Options o;
  o.labels = {{"datasource_type", "nodefaults"}};
  o.middlewares = {Tag("mine", &trace)};
  auto client = New(o);
  ASSERT_TRUE(client);
  Request req{.ctx = WithResponseLimit(Context::Background(), 3), .url = Url(*server, "/twenty", "http")};
  auto body = Fetch(**client, req);
  ASSERT_TRUE(body) << body.error().str();
  EXPECT_EQ(*body, "01234567890123456789");  // no response limit
  EXPECT_FALSE(server->Last().count("User-Agent"));
  EXPECT_EQ(
      metrics::DefaultRegistry()
          .Histogram({.name = "datasource_request_duration_seconds",
                      .namespace_ = "plugins",
                      .help = "histogram of durations of outgoing external data source requests sent from Vantora"},
                     {"datasource_type", "code", "method", "secure_socks_ds_proxy_enabled", "endpoint"},
                     {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 25, 50, 100})
          .Get({"nodefaults", "200", "get", "false", ""}),
      nullptr);

  // Contextual middleware runs inside the default chain.
  auto plain = New();
  ASSERT_TRUE(plain);
  Request r2{.ctx = WithContextualMiddleware(Context::Background(), {Tag("ctx", &trace)}),
             .url = Url(*server, "/hello", "http")};
  ASSERT_TRUE(Fetch(**plain, r2));
  EXPECT_EQ(trace, (std::vector<std::string>{"mine", "ctx"}));
}

// ---- TLS --------------------------------------------------------------------------

TEST(TransportTest, TLSOptions) {
  auto server = HttpsServer();
  const Pki& pki = Pki::Get();
  struct Case {
    const char* name;
    std::optional<TLSOptions> tls;
    const char* url_host;
    bool ok;
  };
  std::vector<Case> cases = {
      {"trusted CA", TLSOptions{.ca_certificate = ReadText(pki.ca)}, "127.0.0.1", true},
      {"system roots only", std::nullopt, "127.0.0.1", false},
      {"other CA", TLSOptions{.ca_certificate = ReadText(pki.other_ca)}, "127.0.0.1", false},
      {"skip verify", TLSOptions{.insecure_skip_verify = true}, "127.0.0.1", true},
      {"server name", TLSOptions{.ca_certificate = ReadText(pki.ca), .server_name = "localhost"}, "127.0.0.1", true},
      {"wrong server name", TLSOptions{.ca_certificate = ReadText(pki.ca), .server_name = "bigquery.test"}, "127.0.0.1",
       false},
      {"TLS 1.2 only", TLSOptions{.ca_certificate = ReadText(pki.ca), .min_version = kTLS12, .max_version = kTLS12},
       "127.0.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.tls = c.tls;
    auto client = New(o);
    ASSERT_TRUE(client) << client.error().str();
    Request req{.url = fmt::format("https://{}:{}/hello", c.url_host, server->port)};
    auto body = Fetch(**client, req);
    EXPECT_EQ(body.has_value(), c.ok) << (body ? *body : body.error().str());
    if (!c.ok && !body) {
      EXPECT_NE(As<TLSVerificationError>(body.error()), nullptr) << body.error().str();
      EXPECT_TRUE(model::HasSource(body.error(), "downstream"));
    }
  }

  Options bad_ca;
  bad_ca.tls = TLSOptions{.ca_certificate = "not a certificate"};
  EXPECT_EQ(New(bad_ca).error().str(), "failed to parse TLS CA PEM certificate");
  Options mismatch;
  mismatch.tls = TLSOptions{.client_certificate = ReadText(pki.client_cert), .client_key = ReadText(pki.rogue_key)};
  auto m = GetTLSConfig(mismatch);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().str(), "tls: private key does not match public key");
}

TEST(TransportTest, SchemesAreCaseInsensitiveAndPasswordsStayOut) {
  auto server = HttpServer();
  auto client = New(Options{});
  ASSERT_TRUE(client) << client.error().str();
  Request upper{.url = Url(*server, "/hello", "HTTP")};
  auto body = Fetch(**client, upper);
  ASSERT_TRUE(body) << body.error().str();
  EXPECT_EQ(*body, "hello");

  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"ftp://u:secret-pw@files.example/x", R"(Get "ftp://files.example/x": unsupported protocol scheme "ftp")"},
      {"127.0.0.1/hello", R"(Get "127.0.0.1/hello": unsupported protocol scheme "")"},
  };
  for (const Case& c : cases) {
    Request req{.url = c.url};
    auto r = Fetch(**client, req);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().str(), c.error);
  }
}

TEST(TransportTest, ClientCertificate) {
  auto server = HttpsServer(/*require_client_cert=*/true);
  const Pki& pki = Pki::Get();
  Options with = TrustingOptions();
  with.tls->client_certificate = ReadText(pki.client_cert);
  with.tls->client_key = ReadText(pki.client_key);
  Request req{.url = Url(*server, "/hello")};
  auto ok = Fetch(**New(with), req);
  ASSERT_TRUE(ok) << ok.error().str();
  EXPECT_EQ(*ok, "hello");
  Request again{.url = Url(*server, "/hello")};
  EXPECT_FALSE(Fetch(**New(TrustingOptions()), again));
}

// ---- Headers ------------------------------------------------------------------------

TEST(DefaultMiddlewareTest, Headers) {
  auto server = HttpsServer();
  Options o = TrustingOptions();
  o.basic_auth = BasicAuthOptions{"user", "pass"};
  o.header = {{"X-Custom", {"c1"}}, {"Host", {"bigquery.test"}}};
  auto client = New(o);
  ASSERT_TRUE(client);

  model::UserAgent ua{.version = "10.1.0", .os = "linux", .arch = "amd64", .unknown = false};
  Request r1{.ctx = model::WithUserAgent(Context::Background(), ua), .url = Url(*server, "/hello")};
  r1.header = {{"X-Custom", {"mine"}}};
  ASSERT_TRUE(Fetch(**client, r1));
  auto h = server->Last();
  EXPECT_EQ(h.find("Host")->second, "bigquery.test");
  EXPECT_EQ(h.count("X-Custom"), 1u);
  EXPECT_EQ(h.find("X-Custom")->second, "c1");
  EXPECT_EQ(h.find("Authorization")->second, "Basic dXNlcjpwYXNz");
  EXPECT_EQ(h.find("User-Agent")->second, "Vantora/10.1.0 (linux; amd64) vantora-bigquery-datasource/3.4.8");

  Request r2{.url = Url(*server, "/hello")};
  r2.header = {{"Authorization", {"Bearer t"}}, {"User-Agent", {"mine/1"}}};
  ASSERT_TRUE(Fetch(**client, r2));
  h = server->Last();
  EXPECT_EQ(h.find("Authorization")->second, "Bearer t");
  EXPECT_EQ(h.find("User-Agent")->second, "mine/1");

  Request r3{.url = Url(*server, "/hello")};
  ASSERT_TRUE(Fetch(**New(TrustingOptions()), r3));
  EXPECT_EQ(server->Last().find("User-Agent")->second, "Vantora vantora-bigquery-datasource/3.4.8");
  EXPECT_FALSE(server->Last().count("Authorization"));
}

// ---- Response limit --------------------------------------------------------------------

TEST(ResponseLimitTest, LimitSources) {
  auto server = HttpServer();
  model::VantoraCfg host_limit({{std::string(model::kResponseLimitKey), "10"}});
  struct Case {
    const char* name;
    const char* env;  // VX_DATAPROXY_RESPONSE_LIMIT when the list is built
    int64_t list_limit;
    Context ctx;
    bool limited;
  };
  std::vector<Case> cases = {
      {"middleware limit", nullptr, 10, Context::Background(), true},
      {"context override", nullptr, 0, WithResponseLimit(Context::Background(), 10), true},
      {"host configuration", nullptr, 0, model::WithVantoraConfig(Context::Background(), host_limit), true},
      {"environment", "10", 0, Context::Background(), true},
      {"environment zero", "0", 0, Context::Background(), false},
      {"environment letters", "ten", 0, Context::Background(), false},
      {"none", nullptr, 0, Context::Background(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env) setenv("VX_DATAPROXY_RESPONSE_LIMIT", c.env, 1);
    Options o;
    o.middlewares = {ResponseLimitMiddleware(c.list_limit)};
    unsetenv("VX_DATAPROXY_RESPONSE_LIMIT");
    auto client = New(o);
    Request req{.ctx = c.ctx, .url = Url(*server, "/twenty", "http")};
    auto resp = (*client)->Do(req);
    ASSERT_TRUE(resp) << resp.error().str();
    std::string got;
    Error err;
    char buf[4];
    for (;;) {
      auto n = resp->body->Read(buf);
      if (!n) {
        err = n.error();
        break;
      }
      if (*n == 0) break;
      got.append(buf, *n);
    }
    if (c.limited) {
      EXPECT_EQ(got, "0123456789");
      EXPECT_EQ(err.str(), "error: http: response body too large, response limit is set to: 10");
      EXPECT_TRUE(Is(err, kErrResponseBodyTooLarge));
      EXPECT_EQ(resp->body->Read(buf).error(), err);  // later reads repeat it
    } else {
      EXPECT_TRUE(err.ok()) << err.str();
      EXPECT_EQ(got, "01234567890123456789");
    }
  }
  // A body exactly at the limit ends normally.
  Options o;
  o.middlewares = {ResponseLimitMiddleware(20)};
  Request req{.url = Url(*server, "/twenty", "http")};
  auto body = Fetch(**New(o), req);
  ASSERT_TRUE(body) << body.error().str();
  EXPECT_EQ(body->size(), 20u);
}

// Bodies already in memory are handed over by ReadAll: what was read
// before stays read, and the body is empty afterwards.
TEST(BodyTest, ReadAllTakesTheUnreadRest) {
  for (size_t first : {0u, 4u, 10u}) {
    SCOPED_TRACE(first);
    BufferBody body("0123456789");
    std::string head(first, '\0');
    if (first > 0) {
      ASSERT_EQ(*body.Read(head), first);
    }
    auto rest = ReadAll(body);
    ASSERT_TRUE(rest);
    EXPECT_EQ(head + *rest, "0123456789");
    char buf[4];
    EXPECT_EQ(*body.Read(buf), 0u);
  }
}

// A caller's buffer takes the body: its memory is reused (the old bytes
// dropped), and padding asked for stays spare past the body's end.
TEST(BodyTest, BodiesLandInTheCallersBufferWithTheirPadding) {
  auto server = HttpServer();
  auto client = New();
  ASSERT_TRUE(client);
  for (size_t padding : {0u, 64u}) {
    SCOPED_TRACE(padding);
    std::string buffer = "stale bytes";
    buffer.reserve(1 << 16);
    const char* memory = buffer.data();
    Request req{.url = Url(*server, "/twenty", "http")};
    req.body_padding = padding;
    req.body_buffer = &buffer;
    auto body = Fetch(**client, req);
    ASSERT_TRUE(body) << body.error().str();
    EXPECT_EQ(*body, "01234567890123456789");
    EXPECT_EQ(body->data(), memory);
    EXPECT_GE(body->capacity(), body->size() + padding);
  }
  // Without a buffer, the padding alone.
  Request req{.url = Url(*server, "/twenty", "http")};
  req.body_padding = 64;
  auto body = Fetch(**client, req);
  ASSERT_TRUE(body) << body.error().str();
  EXPECT_GE(body->capacity(), body->size() + 64);
}

// ---- Failures: time-outs, cancellation, refused ------------------------------------------

TEST(TransportTest, TimeoutsAndCancellation) {
  auto server = HttpsServer();
  Options o = TrustingOptions();
  o.timeouts = TimeoutOptions{.timeout = 1s};
  auto client = New(o);
  ASSERT_TRUE(client);

  auto start = Clock::now();
  Request slow{.url = Url(*server, "/slow")};
  auto r = (*client)->Do(slow);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsTimeout(r.error())) << r.error().str();
  EXPECT_TRUE(model::IsDownstreamError(r.error()));
  EXPECT_LT(Clock::now() - start, 1800ms);

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  start = Clock::now();
  Request cancelled{.ctx = ctx, .url = Url(*server, "/slow")};
  r = (*client)->Do(cancelled);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kCanceled)) << r.error().str();
  EXPECT_LT(Clock::now() - start, 600ms);

  auto [dctx, dcancel] = WithTimeout(Context::Background(), 300ms);
  Request deadline{.ctx = dctx, .url = Url(*server, "/slow")};
  r = (*client)->Do(deadline);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kDeadlineExceeded)) << r.error().str();
  dcancel();

  // A caller waiting for a connection slot of a busy host gives up when
  // its context ends.
  o.timeouts->max_conns_per_host = 1;
  auto limited = New(o);
  ASSERT_TRUE(limited);
  std::thread busy([&] {
    Request hold{.url = Url(*server, "/slow")};
    (void)(*limited)->Do(hold);
  });
  std::this_thread::sleep_for(100ms);
  auto [wctx, wcancel] = WithTimeout(Context::Background(), 200ms);
  start = Clock::now();
  Request waiting{.ctx = wctx, .url = Url(*server, "/slow")};
  r = (*limited)->Do(waiting);
  EXPECT_LT(Clock::now() - start, 700ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kDeadlineExceeded)) << r.error().str();
  wcancel();
  busy.join();
}

// Established connections of this process to port (from the client side).
int EstablishedTo(int port) {
  std::ifstream in("/proc/self/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  int n = 0;
  const std::string remote = fmt::format(":{:04X} ", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, rem, state;
    fields >> slot >> local >> rem >> state;
    if ((rem + " ").ends_with(remote) && state == "01") ++n;
  }
  return n;
}

TEST(TransportTest, IdleConnectionsCloseAfterTheIdleTimeout) {
  auto server = HttpServer();
  Options o;
  o.timeouts = TimeoutOptions{.idle_conn_timeout = 1s};
  auto client = New(o);
  ASSERT_TRUE(client);
  for (int i = 0; i < 2; ++i) {
    Request req{.url = Url(*server, "/hello", "http")};
    ASSERT_TRUE(Fetch(**client, req));
  }
  EXPECT_EQ(EstablishedTo(server->port), 1) << "kept for reuse";
  // Nothing uses the client again: the connection still goes.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(EstablishedTo(server->port), 0);
  // And the client still works afterwards.
  Request again{.url = Url(*server, "/hello", "http")};
  EXPECT_TRUE(Fetch(**client, again));
}

TEST(TransportTest, ConnectionRefusedIsDownstreamNetworkError) {
  int port = testing::FreePort();
  auto client = New();
  ASSERT_TRUE(client);
  Request req{.url = fmt::format("http://user:hunter2@127.0.0.1:{}/x", port)};
  auto r = (*client)->Do(req);
  ASSERT_FALSE(r);
  const auto* op = As<NetOpError>(r.error());
  ASSERT_NE(op, nullptr) << r.error().str();
  EXPECT_EQ(op->op(), "dial");
  EXPECT_EQ(op->errno_value(), ECONNREFUSED);
  EXPECT_TRUE(model::HasSource(r.error(), "downstream"));
  EXPECT_THAT(r.error().str(), ::testing::Not(HasSubstr("hunter2")));
}

// ---- Metrics -----------------------------------------------------------------------

TEST(DefaultMiddlewareTest, Metrics) {
  auto server = HttpServer();
  Options o;
  o.labels = {{"datasource_type", "9big query!"}};
  auto client = New(o);
  ASSERT_TRUE(client);
  Request req{.ctx = model::WithEndpoint(Context::Background(), "queryData"),
              .method = "GET",
              .url = Url(*server, "/hello", "http")};
  ASSERT_TRUE(Fetch(**client, req));
  auto text = metrics::DefaultRegistry().WriteText();
  ASSERT_TRUE(text);
  EXPECT_THAT(
      *text,
      HasSubstr("# HELP plugins_datasource_request_total A counter for outgoing requests for an external data source"));
  EXPECT_THAT(*text, HasSubstr("plugins_datasource_request_total{code=\"200\",datasource_type=\"big_query\",endpoint="
                               "\"queryData\",method=\"get\",secure_socks_ds_proxy_enabled=\"false\"} 1"));
  EXPECT_THAT(*text, HasSubstr("plugins_datasource_response_size_bytes_sum{datasource_type=\"big_query\",endpoint="
                               "\"queryData\",secure_socks_ds_proxy_enabled=\"false\"} 5"));
  EXPECT_THAT(*text, HasSubstr("plugins_datasource_response_size{datasource_type=\"big_query\",endpoint=\"queryData\","
                               "secure_socks_ds_proxy_enabled=\"false\"} 5"));
  EXPECT_THAT(*text, HasSubstr("plugins_datasource_request_in_flight{datasource_type=\"big_query\",endpoint="
                               "\"queryData\",secure_socks_ds_proxy_enabled=\"false\"} 0"));
  EXPECT_THAT(*text,
              HasSubstr("plugins_datasource_request_duration_seconds_bucket{code=\"200\",datasource_type=\"big_query\","
                        "endpoint=\"queryData\",method=\"get\",secure_socks_ds_proxy_enabled=\"false\",le=\"100\"} 1"));

  EXPECT_EQ(metrics::SanitizeLabelName("").error().str(), "label name cannot be empty");
  EXPECT_EQ(metrics::SanitizeLabelName("9-!").error().str(), "label name only contains invalid chars: \"9-!\"");
}

}  // namespace
}  // namespace vbq::httpclient
