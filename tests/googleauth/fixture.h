// Shared fixture of the Google authentication tests: RSA keys made at run
// time, the local endpoint started in process, every Google URL pointed at
// it, and a check after each test that no secret reached a log line or an
// error text.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "google_endpoint/server.h"
#include "googleapi/errors.h"
#include "googleauth/endpoints.h"
#include "googleauth/token_provider.h"
#include "httpclient/middleware.h"
#include "support/capture_sink.h"

namespace vbq::googleauth::testing {

inline constexpr char kEmail[] = "loader@demo-proj.iam.gserviceaccount.com";
inline constexpr char kTarget[] = "reader@demo-proj.iam.gserviceaccount.com";

struct KeyPair {
  std::string private_pem;        // PKCS#8
  std::string private_pem_pkcs1;  // "RSA PRIVATE KEY"
  std::string public_pem;
};

inline KeyPair MakeKeyPair() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) std::abort();
  auto write = [&](auto fn) {
    BIO* bio = BIO_new(BIO_s_mem());
    fn(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  };
  KeyPair k;
  k.private_pem = write([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  k.private_pem_pkcs1 =
      write([&](BIO* b) { PEM_write_bio_PrivateKey_traditional(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  k.public_pem = write([&](BIO* b) { PEM_write_bio_PUBKEY(b, key); });
  EVP_PKEY_free(key);
  return k;
}

// Made once per test program: key generation is slow under sanitizers.
inline const KeyPair& Keys() {
  static const KeyPair* k = new KeyPair(MakeKeyPair());
  return *k;
}
inline const KeyPair& OtherKeys() {
  static const KeyPair* k = new KeyPair(MakeKeyPair());
  return *k;
}

// The base64 body of a PEM text: what a leak would show.
inline std::vector<std::string> PemBodyLines(const std::string& pem) {
  std::vector<std::string> out;
  std::istringstream in(pem);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("-----") && line.size() > 16) out.push_back(line);
  }
  return out;
}

inline std::filesystem::path TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vbq-googleauth-XXXXXX").string();
  return mkdtemp(tmpl.data());
}

inline void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p);
  out << text;
}

// Every message and OAuth2 reply body in the chain.
inline std::string ChainText(const Error& e) {
  std::string out;
  Walk(e, [&](const Error& n) {
    out += n.message();
    out += '\n';
    if (auto* r = dynamic_cast<const googleapi::OAuth2RetrieveError*>(n.node())) out += r->body() + '\n';
    return false;
  });
  return out;
}

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Never the developer's own credentials, never the real metadata host.
    ::setenv("GCE_METADATA_HOST", "127.0.0.1:9", 1);
    ::unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
    ::unsetenv("GOOGLE_CLOUD_PROJECT");
    ::unsetenv("GCLOUD_PROJECT");
    dir_ = TempDir();
    ::setenv("CLOUDSDK_CONFIG", dir_.c_str(), 1);

    google_endpoint::Config cfg;
    cfg.public_key_pem = Keys().public_pem;
    cfg.service_account_email = kEmail;
    cfg.client_id = "client-1";
    cfg.client_secret = "secret-of-client-1";
    cfg.refresh_token = "refresh-token-of-user-1";
    for (int i = 0; i < 5; ++i) {
      cfg.projects.push_back({.project_id = "proj-" + std::to_string(i),
                              .display_name = "Project " + std::to_string(i),
                              .number = std::to_string(1000 + i)});
    }
    server_ = std::make_unique<google_endpoint::Server>(cfg);
    auto port = server_->Start();
    ASSERT_TRUE(port.has_value()) << port.error().str();
    SetEndpointsForTesting(AllAt(server_->BaseUrl()));

    sink_ = std::make_shared<test_support::CaptureSink>();
    log::Logger logger(sink_, log::Level::kDebug);
    SetLogger(logger);
    httpclient::SetLogger(logger);
  }

  void TearDown() override {
    if (!server_) return;
    // No secret in any log line or error text seen by the test.
    std::vector<std::string> secrets = PemBodyLines(Keys().private_pem);
    for (const auto& r : server_->Requests()) {
      if (auto a = r.Param("assertion"); !a.empty()) secrets.push_back(a);
    }
    for (const auto& t : server_->IssuedTokens()) secrets.push_back(t.token);
    secrets.push_back("secret-of-client-1");
    secrets.push_back("refresh-token-of-user-1");
    std::vector<std::string> texts = sink_->Lines();
    texts.insert(texts.end(), errors_.begin(), errors_.end());
    for (const auto& text : texts) {
      for (const auto& s : secrets) ASSERT_EQ(text.find(s), std::string::npos) << "secret leaked into: " << text;
    }
    server_->Stop();
    SetEndpointsForTesting(std::nullopt);
    std::filesystem::remove_all(dir_);
  }

  // Remembers an error's text for the secret check; returns it.
  std::string Seen(const Error& e) {
    std::string t = ChainText(e);
    errors_.push_back(t);
    return t;
  }

  TokenProviderConfig Config(std::string_view route = "bigQuery") const {
    TokenProviderConfig c;
    c.route_path = std::string(route);
    c.route_method = "GET";
    c.data_source_id = 7;
    c.data_source_updated = model::FromEpochMillis(1'700'000'000'500);
    c.scopes = {"https://www.googleapis.com/auth/bigquery", "https://www.googleapis.com/auth/drive"};
    c.jwt_token_config = JwtTokenConfig{.email = kEmail, .private_key = Keys().private_pem, .uri = server_->TokenUrl()};
    return c;
  }

  std::string IssuedTo(const std::string& token) const {
    for (const auto& t : server_->IssuedTokens()) {
      if (t.token == token) return t.principal;
    }
    return "";
  }

  std::unique_ptr<google_endpoint::Server> server_;
  std::shared_ptr<test_support::CaptureSink> sink_;
  std::filesystem::path dir_;
  std::vector<std::string> errors_;
};

}  // namespace vbq::googleauth::testing
