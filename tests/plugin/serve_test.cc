/*
 * Tests the plugin's start-up pieces: host version negotiation and boolean parsing, command-line
 * flags and their usage text, the build-info record and its JSON, the generated TLS server
 * certificate, and the recovery wrapper around gRPC handlers. The recovery test starts a real gRPC
 * server on a per-process Unix socket. It sends two QueryData calls to a service that throws only
 * on its first call, then calls CheckHealth on a diagnostics service whose handler serves nothing.
 * Only that test has cleanup: it shuts the server down and removes the socket file.
 */
#include "plugin/serve.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <stdexcept>

#include "backend.grpc.pb.h"
#include "base/strings.h"
#include "plugin/auto_tls.h"
#include "plugin/buildinfo.h"
#include "plugin/handshake.h"
#include "plugin/protocol_services.h"
#include "plugin/recovery.h"

namespace vbq::plugin {
namespace {

TEST(HandshakeTest, VersionNegotiation) {
  std::vector<std::string> invalid;
  // Entries that are not integers are dropped from the result and collected in the out-list, so
  // "1,x,2" yields {1,2} with "x" reported.
  auto host = ParseHostVersions("1,x,2", &invalid);
  EXPECT_EQ(host, (std::vector<int>{1, 2}));
  EXPECT_EQ(invalid, (std::vector<std::string>{"x"}));
  // A version both sides list is chosen: host {1,2} and ours {2} give 2.
  EXPECT_EQ(NegotiateVersion(host, {2}), 2);
  // Nothing in common, or no list at all: our highest, for the host to refuse.
  EXPECT_EQ(NegotiateVersion({1}, {2}), 2);
  // A null out-list is accepted, and an empty string gives no host versions, so the result falls
  // back to our highest.
  EXPECT_EQ(NegotiateVersion(ParseHostVersions("", nullptr), {2}), 2);
  // Both 1 and 3 are shared here, and the expected 1 shows the choice is not simply the largest
  // common version.
  EXPECT_EQ(NegotiateVersion({3, 1}, {1, 3}), 1);
}

TEST(HandshakeTest, Booleans) {
  // Only these exact spellings mean true, and the dereference relies on ParseBool giving a value
  // for each of them.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  // An empty string, other words, other mixed cases and a leading space all give no value rather
  // than false.
  for (const char* bad : {"", "yes", "tRUE", " true"}) EXPECT_FALSE(ParseBool(bad)) << bad;
}

TEST(ServeTest, Flags) {
  // One or two dashes both name a flag, and a value may follow "=".
  auto f = ParseFlags({"-version", "--buildinfo=true", "-standalone=false"});
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->version);
  EXPECT_TRUE(f->buildinfo);
  EXPECT_FALSE(f->standalone);
  // An unknown flag fails the parse with a message naming it as written.
  EXPECT_EQ(ParseFlags({"-nope"}).error().str(), "flag provided but not defined: -nope");
  // A boolean flag whose value ParseBool rejects fails the whole parse.
  EXPECT_FALSE(ParseFlags({"-version=maybe"}));
  // Parsing stops at the first argument that is not a flag.
  struct Case {
    std::vector<std::string> args;
    bool version;
  };
  // In each case "-" and "--" end parsing as any non-flag does, so a later -version is not seen
  // and a later "-nope" causes no error, while flags before the stop stay set.
  for (const Case& c : std::vector<Case>{{{"stray", "-version"}, false},
                                         {{"-version", "stray", "-nope"}, true},
                                         {{"-", "-version"}, false},
                                         {{"--", "-version"}, false},
                                         {{"-version", "--", "x"}, true}}) {
    auto parsed = ParseFlags(c.args);
    ASSERT_TRUE(parsed) << c.args[0] << " " << parsed.error().str();
    EXPECT_EQ(parsed->version, c.version) << c.args[0];
  }
  // Flags are listed alphabetically, each name on its own line with the help text on the next
  // after a tab.
  EXPECT_EQ(FlagUsage("p"),
            "Usage of p:\n  -buildinfo\n    \tprint build info and exit\n  -standalone\n    \tshould "
            "this run standalone\n  -version\n    \tprint version and exit\n");
}

TEST(ServeTest, BuildInfo) {
  auto info = GetBuildInfo();
  ASSERT_TRUE(info) << info.error().str();
  EXPECT_EQ(info->version, "3.4.8");
  EXPECT_EQ(info->plugin_id, "vantora-bigquery-datasource");
  // The JSON keys come out in the order time, pluginID, version.
  EXPECT_EQ(info->ToJson(), R"({"time":1793370945452,"pluginID":"vantora-bigquery-datasource","version":"3.4.8"})");
  EXPECT_EQ(ParseBuildInfo("").error().str(), "build info was not set when this was compiled");
  // Unset fields are left out of the JSON, so a record with only a version prints one key.
  EXPECT_EQ(BuildInfo{.version = "1"}.ToJson(), R"({"version":"1"})");
}

TEST(AutoTlsTest, ServerCertificate) {
  auto cert = GenerateServerCertificate();
  ASSERT_TRUE(cert) << cert.error().str();
  EXPECT_TRUE(ParsesAsCertificates(cert->cert_pem));
  EXPECT_FALSE(ParsesAsCertificates("not a certificate"));

  // d2i_X509 advances the pointer it is given, so it gets its own copy of the buffer address.
  const auto* p = reinterpret_cast<const unsigned char*>(cert->cert_der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert->cert_der.size()));
  ASSERT_NE(x, nullptr);
  // The zero fill keeps cn a valid empty string if no common name is copied.
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "localhost");
  // X509_check_ca returning 1 means the certificate is marked as a CA and can act as its own trust
  // root.
  EXPECT_EQ(X509_check_ca(x), 1);
  EXPECT_EQ(X509_check_host(x, "localhost", 0, 0, nullptr), 1);
  EXPECT_TRUE(X509_get_extended_key_usage(x) & XKU_SSL_SERVER);
  EXPECT_TRUE(X509_get_extended_key_usage(x) & XKU_SSL_CLIENT);
  EVP_PKEY* key = X509_get0_pubkey(x);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 521);
  // Valid from about 30 s ago for 30 years of 365 days.
  int days = 0, secs = 0;
  // ASN1_TIME_diff returns 1 on success and splits the span into whole days and leftover seconds,
  // so zero seconds means notAfter is exactly 10950 days after notBefore.
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
  EXPECT_EQ(days, 30 * 365);
  EXPECT_EQ(secs, 0);
  X509_free(x);

  // The raw form drops padding: "ab" encodes to "YWI" with no trailing "=".
  EXPECT_EQ(Base64RawStd("ab"), "YWI");
  EXPECT_EQ(Base64RawStd("abc"), "YWJj");
  EXPECT_EQ(Base64RawStd(""), "");
}

// A data service whose QueryData throws once, then answers.
class ThrowingData : public DataService {
 public:
  // An empty HandlerSet is enough because QueryData is overridden here.
  ThrowingData() : DataService(HandlerSet{}) {}
  grpc::Status QueryData(grpc::ServerContext*, const grpc::ByteBuffer*, grpc::ByteBuffer*) override {
    // Guard turns an exception thrown in the lambda into a status, which the test expects as
    // UNKNOWN with "panic triggered: " before the message.
    return Guard([&]() -> grpc::Status {
      // The post-increment makes only the call that sees calls_ at 0 throw.
      if (calls_++ == 0) throw std::runtime_error("boom");
      return grpc::Status::OK;
    });
  }

 private:
  // Atomic because gRPC may run handlers on different threads.
  std::atomic<int> calls_{0};
};

TEST(RecoveryTest, FaultBecomesUnknownAndServingContinues) {
  // The pid in the socket path keeps concurrent runs of this test from sharing a socket.
  std::string path = "/tmp/vbq-recovery-" + std::to_string(::getpid());
  ThrowingData data;
  model::Handler none;  // serves nothing
  DiagnosticsService diagnostics(HandlerSet{&none, true, true, true, true, true});
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + path, grpc::InsecureServerCredentials());
  builder.RegisterService(&data);
  builder.RegisterService(&diagnostics);
  auto server = builder.BuildAndStart();
  // BuildAndStart returns null if it cannot listen, for instance when a file is left at the socket
  // path.
  ASSERT_NE(server, nullptr);

  auto channel = grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials());
  auto stub = pluginv2::Data::NewStub(channel);
  pluginv2::QueryDataRequest req;
  pluginv2::QueryDataResponse resp;
  {
    grpc::ClientContext ctx;
    grpc::Status st = stub->QueryData(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), "panic triggered: boom");
  }
  {
    grpc::ClientContext ctx;
    // The second call succeeds, so the throw neither stopped the server nor broke the service.
    EXPECT_TRUE(stub->QueryData(&ctx, req, &resp).ok());
  }
  {
    // Unserved methods answer the way the host expects.
    grpc::ClientContext ctx;
    auto diag = pluginv2::Diagnostics::NewStub(channel);
    pluginv2::CheckHealthRequest hreq;
    pluginv2::CheckHealthResponse hresp;
    grpc::Status st = diag->CheckHealth(&ctx, hreq, &hresp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(), "unimplemented");
  }
  // The socket file stays on disk after shutdown, hence the unlink.
  server->Shutdown();
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace vbq::plugin
