/*
 * Tests how endpoints, credentials and the default project are found, using the fixture's fake
 * Google endpoint. Endpoint tests pass a map in place of the process environment.
 * DefaultCredentialsTest cases set environment variables or write files under dir_, then count the
 * requests on each server route to tell which source the provider used. The last tests check that
 * token expiry values too large or too small for the clock are cut to a bounded range instead of
 * wrapping.
 */
#include "googleauth/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "googleapi/errors.h"
#include "googleauth/google_http.h"
#include "googleauth/routes.h"

namespace vbq::googleauth::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using EnvMap = std::map<std::string, std::string, std::less<>>;

// Turns an EnvMap into the lookup callback EndpointsFromEnvironment takes; a name not in the map
// yields nullopt, so the default applies. std::less<> lets find take the string_view without
// building a string.
GoogleEndpoints FromEnv(const EnvMap& env) {
  return EndpointsFromEnvironment([&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(EndpointsTest, ProcessSettings) {
  GoogleEndpoints d = FromEnv({});
  EXPECT_EQ(d.oauth_token, "https://oauth2.googleapis.com/token");
  EXPECT_EQ(d.iam_credentials, "https://iamcredentials.googleapis.com");
  EXPECT_EQ(d.resource_manager, "https://cloudresourcemanager.googleapis.com");
  EXPECT_EQ(d.bigquery, "https://bigquery.googleapis.com");
  EXPECT_FALSE(d.metadata_explicit);

  // One base URL overrides every endpoint. Its trailing slash is dropped, the token URL gains
  // /token, and metadata counts as named explicitly.
  GoogleEndpoints all = FromEnv({{"VBQ_GOOGLE_API_ENDPOINT", "http://127.0.0.1:8086/"}});
  EXPECT_EQ(all.oauth_token, "http://127.0.0.1:8086/token");
  EXPECT_EQ(all.metadata, "http://127.0.0.1:8086");
  EXPECT_EQ(all.iam_credentials, "http://127.0.0.1:8086");
  EXPECT_EQ(all.resource_manager, "http://127.0.0.1:8086");
  EXPECT_EQ(all.bigquery, "http://127.0.0.1:8086");
  EXPECT_EQ(all.bigquery_storage, "http://127.0.0.1:8086");  // never left at Google's host
  EXPECT_TRUE(all.metadata_explicit);
  // VBQ_STORAGE_API_ENDPOINT beats the shared base, but only for the storage endpoint.
  EXPECT_EQ(FromEnv({{"VBQ_GOOGLE_API_ENDPOINT", "http://127.0.0.1:8086"},
                     {"VBQ_STORAGE_API_ENDPOINT", "http://127.0.0.1:8088"}})
                .bigquery_storage,
            "http://127.0.0.1:8088");

  GoogleEndpoints md =
      FromEnv({{"VBQ_GOOGLE_API_ENDPOINT", "http://127.0.0.1:8086"}, {"GCE_METADATA_HOST", "127.0.0.1:8087"}});
  EXPECT_EQ(md.metadata, "http://127.0.0.1:8087");
  EXPECT_EQ(md.bigquery, "http://127.0.0.1:8086");

  // Malformed values leave the defaults.
  for (const char* bad : {"ftp://127.0.0.1", "127.0.0.1:8086", "http://user@127.0.0.1", "http://", "http://a b"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(FromEnv({{"VBQ_GOOGLE_API_ENDPOINT", bad}}).bigquery, "https://bigquery.googleapis.com");
  }
  // A malformed metadata host is ignored in the same way, so metadata stays implicit.
  EXPECT_FALSE(FromEnv({{"GCE_METADATA_HOST", "a b"}}).metadata_explicit);
}

using DefaultCredentialsTest = EndpointTest;

// Builds a service-account key file whose token_uri points at the fake server, so the token
// exchange stays inside the test.
std::string ServiceAccountJson(const std::string& token_uri, const std::string& key) {
  json::Json j = {{"type", "service_account"}, {"project_id", "file-proj"}, {"private_key_id", "k1"},
                  {"private_key", key},        {"client_email", kEmail},    {"client_id", "1"},
                  {"token_uri", token_uri}};
  return j.dump();
}

TEST_F(DefaultCredentialsTest, CredentialsFileComesFirst) {
  auto path = dir_ / "sa.json";
  WriteFile(path, ServiceAccountJson(server_->TokenUrl(), Keys().private_pem));
  ::setenv("GOOGLE_APPLICATION_CREDENTIALS", path.c_str(), 1);

  // With GOOGLE_APPLICATION_CREDENTIALS set, even the GCE provider uses the file's key. A metadata
  // token count of zero shows the metadata server was never asked.
  auto p = NewGceAccessTokenProvider(Config());
  auto t = p->GetAccessToken(Context::Background());
  ASSERT_TRUE(t.has_value()) << Seen(t.error());
  EXPECT_EQ(IssuedTo(*t), kEmail);
  EXPECT_EQ(server_->Count("metadata.token"), 0u);

  // The default project comes from the file's project_id until GOOGLE_CLOUD_PROJECT is set; after
  // that the variable wins.
  auto project = GCEDefaultProject(Context::Background(), scope::kBigQuery);
  ASSERT_TRUE(project.has_value()) << Seen(project.error());
  EXPECT_EQ(*project, "file-proj");
  ::setenv("GOOGLE_CLOUD_PROJECT", "env-proj", 1);
  EXPECT_EQ(GCEDefaultProject(Context::Background(), scope::kBigQuery).value_or(""), "env-proj");
}

TEST_F(DefaultCredentialsTest, UnreadableCredentialsFileDoesNotFallThrough) {
  ::setenv("GOOGLE_APPLICATION_CREDENTIALS", (dir_ / "missing.json").c_str(), 1);
  // A named file that cannot be opened is an error in its own right and does not lead on to the
  // metadata server.
  auto r = NewGceAccessTokenProvider(Config())->GetAccessToken(Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(
      Seen(r.error()),
      StartsWith("google: error getting credentials using GOOGLE_APPLICATION_CREDENTIALS environment variable: open "));
  EXPECT_EQ(server_->Count("metadata.token"), 0u);

  // A broken file is not quoted: it may hold key material.
  auto path = dir_ / "broken.json";
  // The file stops partway through the key string, so parsing fails inside key text. The exact
  // expected message shows that none of that text appears in it.
  WriteFile(path, "{\"private_key\": \"" + PemBodyLines(Keys().private_pem)[0]);
  ::setenv("GOOGLE_APPLICATION_CREDENTIALS", path.c_str(), 1);
  auto broken = NewGceAccessTokenProvider(Config())->GetAccessToken(Context::Background());
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(Seen(broken.error()), "google: the credentials file is not a JSON object\n");
}

TEST_F(DefaultCredentialsTest, WellKnownUserCredentials) {
  json::Json user = {{"type", "authorized_user"},
                     {"client_id", "client-1"},
                     {"client_secret", "secret-of-client-1"},
                     {"refresh_token", "refresh-token-of-user-1"},
                     {"token_uri", server_->TokenUrl()}};
  WriteFile(dir_ / "application_default_credentials.json", user.dump());
  auto p = NewGceAccessTokenProvider(Config());
  auto t = p->GetAccessToken(Context::Background());
  ASSERT_TRUE(t.has_value()) << Seen(t.error());
  EXPECT_EQ(IssuedTo(*t), "user:client-1");
  auto req = server_->Requests("token").at(0);
  // An authorized_user file is exchanged with a refresh_token grant, and the server reports the
  // token as issued to user: followed by the client id.
  EXPECT_EQ(req.Param("grant_type"), "refresh_token");
  EXPECT_EQ(server_->Count("metadata.token"), 0u);

  // A refused refresh is a retrieval error like any other.
  server_->UpdateConfig([](google_endpoint::Config& c) { c.refresh_token = "rotated"; });
  auto refused = NewGceAccessTokenProvider(Config())->GetAccessToken(Context::Background());
  ASSERT_FALSE(refused.has_value());
  Seen(refused.error());
  // The token endpoint's 400 is kept on the OAuth2RetrieveError, so callers can read the status
  // back through the error.
  EXPECT_EQ(As<googleapi::OAuth2RetrieveError>(refused.error())->status(), 400);
}

TEST_F(DefaultCredentialsTest, DefaultProjectFromMetadataServer) {
  auto project = GCEDefaultProject(Context::Background(), scope::kBigQuery);
  ASSERT_TRUE(project.has_value()) << Seen(project.error());
  EXPECT_EQ(*project, "demo-proj");
  auto tok = server_->Requests("metadata.token").at(0);
  // The metadata token request carries the requested scope in its scopes parameter.
  EXPECT_EQ(tok.Param("scopes"), "https://www.googleapis.com/auth/bigquery");

  // A fault that fires once fails a single lookup; the message nests the metadata error inside the
  // project lookup's own prefix.
  server_->SetFault("metadata.token", {.status = 503, .times = 1});
  auto failed = GCEDefaultProject(Context::Background(), scope::kBigQuery);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(Seen(failed.error()), StartsWith("failed to retrieve GCP credential token: compute: cannot fetch token "
                                               "from the metadata server: 503 Service Unavailable"));

  // A lifetime that is not positive means none was given: the token counts
  // as valid, as Google's own clients read it.
  server_->SetFault("metadata.token", {.status = 200, .body = R"({"access_token":"old","expires_in":-5})", .times = 1});
  EXPECT_TRUE(GCEDefaultProject(Context::Background(), scope::kBigQuery).has_value());
}

TEST_F(DefaultCredentialsTest, MetadataRepliesMustComeFromTheMetadataServer) {
  // A server that answers the metadata paths without Metadata-Flavor.
  server_->Handle("impostor", "GET", "/impostor/computeMetadata/v1/.*",
                  [](const httplib::Request&, httplib::Response& res) {
                    res.set_content(R"({"access_token":"x","expires_in":60})", "application/json");
                  });
  // Everything points at the fake server except metadata, which moves under the impostor path that
  // answers without the required header.
  auto endpoints = AllAt(server_->BaseUrl());
  endpoints.metadata = server_->BaseUrl() + "/impostor";
  SetEndpointsForTesting(endpoints);
  auto r = GCEDefaultProject(Context::Background(), scope::kBigQuery);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(Seen(r.error()),
              StartsWith("failed to retrieve GCP credential token: compute: cannot fetch token from the "
                         "metadata server: metadata: the reply to instance/service-accounts/default/"
                         "token?scopes=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fbigquery lacks the "
                         "header Metadata-Flavor: Google"));
  // The reply arrived but was rejected for its header, not for an HTTP failure status, so the
  // error reports status 0.
  EXPECT_EQ(As<googleapi::OAuth2RetrieveError>(r.error())->status(), 0);
}

TEST_F(DefaultCredentialsTest, NoCredentialsAnywhere) {
  // Metadata not named explicitly: only a machine on Google Cloud asks it.
  // Pointed at loopback all the same, so that no test ever reaches the
  // real metadata address.
  auto endpoints = AllAt(server_->BaseUrl());
  endpoints.metadata_explicit = false;
  SetEndpointsForTesting(endpoints);
  // The check comes after the endpoints are set, so any probe it makes also goes to loopback.
  if (MetadataServerAvailable()) GTEST_SKIP() << "this machine looks like Google Cloud";
  auto r = GCEDefaultProject(Context::Background(), scope::kBigQuery);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(Seen(r.error()), StartsWith("failed to retrieve default project from GCE metadata server: google: could "
                                          "not find default credentials."));
  // Zero requests on every route shows that, with metadata implicit and no credentials file, the
  // search gives up without contacting the server at all.
  EXPECT_EQ(server_->Requests().size(), 0u);
}

// Lifetimes and expiry times no token has would overflow the clock: they
// are cut to a year ahead, never wrapped into the past.
TEST(TokenReplyTest, LifetimesPastTheClockAreCutShort) {
  // now is read before parsing, so the lower bound holds however long parsing takes. The upper
  // bound reads the clock again afterwards, and 367 days leaves slack above the one-year cap.
  const auto now = WallClock::now();
  // An ordinary lifetime, a count of seconds that overflows when added to the clock, and a
  // lifetime given as a quoted string must each parse to an expiry at least 3599 seconds ahead.
  for (const char* expires_in : {"3599", "9000000000000000000", "\"3599999999999\""}) {
    SCOPED_TRACE(expires_in);
    internal::HttpReply reply{.status = 200,
                              .body = std::string(R"({"access_token":"t","expires_in":)") + expires_in + "}"};
    auto token = internal::ParseTokenReply("oauth2: cannot fetch token", reply);
    ASSERT_TRUE(token.has_value()) << token.error().str();
    ASSERT_TRUE(token->expiry.has_value());
    EXPECT_GE(*token->expiry, now + std::chrono::seconds(3599));
    EXPECT_LE(*token->expiry, WallClock::now() + std::chrono::hours(24 * 367));
  }
}

// Source credentials for impersonation that return a fixed token with no expiry and make no
// request.
class FixedSource final : public TokenSource {
 public:
  Result<Token> Fetch(const Context&) const override { return Token{.access_token = "caller-token"}; }
};

TEST_F(DefaultCredentialsTest, ImpersonatedExpiryPastTheClockIsCutShort) {
  auto source =
      ImpersonatedSource(std::make_shared<FixedSource>(),
                         {.target_principal = kTarget, .scopes = {"https://www.googleapis.com/auth/cloud-platform"}});
  const auto now = WallClock::now();
  // A far-future expireTime is cut to within a year and the token stays valid. Year 1 is brought
  // forward to no more than 25 hours in the past and the token is invalid; expiry[0] == '9' picks
  // which case expects a valid token.
  for (const char* expiry : {"9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z"}) {
    SCOPED_TRACE(expiry);
    server_->SetFault(
        "iam.generateAccessToken",
        {.status = 200, .body = std::string(R"({"accessToken":"imp","expireTime":")") + expiry + "\"}", .times = 1});
    auto token = source->Fetch(Context::Background());
    ASSERT_TRUE(token.has_value()) << Seen(token.error());
    ASSERT_TRUE(token->expiry.has_value());
    EXPECT_LE(*token->expiry, WallClock::now() + std::chrono::hours(24 * 367));
    EXPECT_GE(*token->expiry, now - std::chrono::hours(25));
    EXPECT_EQ(token->Valid(), expiry[0] == '9');
  }
}

}  // namespace
}  // namespace vbq::googleauth::testing
