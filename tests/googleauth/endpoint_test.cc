// The local endpoint itself: what it refuses matters as much as what it
// issues, since the client tests rely on it to catch wrong requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "googleauth/jwt.h"

namespace vbq::googleauth::testing {
namespace {

using ::testing::HasSubstr;

using LocalEndpointTest = EndpointTest;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST_F(LocalEndpointTest, TokenEndpointChecksAssertions) {
  httplib::Client http("127.0.0.1", server_->port());
  JwtClaims good{.iss = kEmail, .scope = "s1 s2", .aud = server_->TokenUrl(), .iat = Now(), .exp = Now() + 3600};
  struct Case {
    const char* name;
    JwtClaims claims;
    const std::string* key;
    std::string error_description;  // empty: accepted
  };
  auto with = [&](auto fn) {
    JwtClaims c = good;
    fn(c);
    return c;
  };
  std::vector<Case> cases = {
      {"good", good, &Keys().private_pem, ""},
      {"other key", good, &OtherKeys().private_pem, "Invalid JWT Signature."},
      {"other issuer", with([](JwtClaims& c) { c.iss = "x@y"; }), &Keys().private_pem, "account not found"},
      {"other audience", with([](JwtClaims& c) { c.aud = "https://oauth2.googleapis.com/token"; }), &Keys().private_pem,
       "Failed audience check"},
      {"too long", with([](JwtClaims& c) { c.exp = c.iat + 3601; }), &Keys().private_pem, "short-lived"},
      {"expired", with([](JwtClaims& c) {
         c.iat -= 7200;
         c.exp -= 7200;
       }),
       &Keys().private_pem, "short-lived"},
      {"no scope", with([](JwtClaims& c) { c.scope = ""; }), &Keys().private_pem, "scope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto assertion = MakeAssertion(c.claims, *c.key);
    ASSERT_TRUE(assertion.has_value());
    auto res =
        http.Post("/token", "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" + *assertion,
                  "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    auto body = json::Parse(res->body).value();
    if (c.error_description.empty()) {
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(body["expires_in"], 3600);
      EXPECT_EQ(body["token_type"], "Bearer");
    } else {
      EXPECT_EQ(res->status, 400);
      EXPECT_THAT(body["error_description"].get<std::string>(), HasSubstr(c.error_description));
    }
  }
  auto unsupported = http.Post("/token", "grant_type=password", "application/x-www-form-urlencoded");
  ASSERT_TRUE(unsupported);
  EXPECT_EQ(json::Parse(unsupported->body).value()["error"], "unsupported_grant_type");
}

TEST_F(LocalEndpointTest, MetadataFlavorIsRequiredAndEchoed) {
  httplib::Client http("127.0.0.1", server_->port());
  auto bare = http.Get("/computeMetadata/v1/project/project-id");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 403);
  auto ok = http.Get("/computeMetadata/v1/project/project-id", {{"Metadata-Flavor", "Google"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "demo-proj");
  EXPECT_EQ(ok->get_header_value("Metadata-Flavor"), "Google");
  auto unknown = http.Get("/computeMetadata/v1/instance/zone-of-nothing", {{"Metadata-Flavor", "Google"}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
}

TEST_F(LocalEndpointTest, ProjectSearchPagesWithValidTokens) {
  httplib::Client http("127.0.0.1", server_->port());
  auto anonymous = http.Get("/v3/projects:search");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  EXPECT_EQ(json::Parse(anonymous->body).value()["error"]["errors"][0]["reason"], "required");
  auto forged = http.Get("/v3/projects:search", {{"Authorization", "Bearer forged"}});
  ASSERT_TRUE(forged);
  EXPECT_EQ(json::Parse(forged->body).value()["error"]["status"], "UNAUTHENTICATED");

  // projects.search wants cloud-platform or its read-only form.
  auto narrow = server_->IssueToken("someone", {"https://www.googleapis.com/auth/cloudplatformprojects"},
                                    std::chrono::seconds(60));
  auto refused = http.Get("/v3/projects:search", {{"Authorization", "Bearer " + narrow.token}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);

  auto token = server_
                   ->IssueToken("someone",
                                {"https://www.googleapis.com/auth/cloudplatformprojects",
                                 "https://www.googleapis.com/auth/cloud-platform.read-only"},
                                std::chrono::seconds(60))
                   .token;
  httplib::Headers auth = {{"Authorization", "Bearer " + token}};
  std::vector<std::string> ids;
  std::string page_token;
  int pages = 0;
  do {
    std::string path = "/v3/projects:search?pageSize=2";
    if (!page_token.empty()) path += "&pageToken=" + page_token;
    auto res = http.Get(path, auth);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    auto body = json::Parse(res->body).value();
    for (const auto& p : body["projects"]) ids.push_back(p["projectId"]);
    page_token = body.value("nextPageToken", "");
    ++pages;
  } while (!page_token.empty() && pages < 10);
  EXPECT_EQ(pages, 3);
  EXPECT_THAT(ids, ::testing::ElementsAre("proj-0", "proj-1", "proj-2", "proj-3", "proj-4"));

  auto expired = server_->IssueToken("someone", {"s"}, std::chrono::seconds(-1)).token;
  auto late = http.Get("/v3/projects:search", {{"Authorization", "Bearer " + expired}});
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 401);
}

TEST_F(LocalEndpointTest, ImpersonationNeedsCloudPlatformScope) {
  httplib::Client http("127.0.0.1", server_->port());
  auto narrow = server_->IssueToken(kEmail, {"https://www.googleapis.com/auth/bigquery"}, std::chrono::seconds(60));
  std::string path = std::string("/v1/projects/-/serviceAccounts/") + kTarget + ":generateAccessToken";
  auto res = http.Post(path, {{"Authorization", "Bearer " + narrow.token}}, R"({"scope":["s"],"lifetime":"3600s"})",
                       "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);

  auto broad =
      server_->IssueToken(kEmail, {"https://www.googleapis.com/auth/cloud-platform"}, std::chrono::seconds(60));
  auto ok = http.Post(path, {{"Authorization", "Bearer " + broad.token}}, R"({"scope":["s"],"lifetime":"600s"})",
                      "application/json");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->status, 200) << ok->body;
  auto body = json::Parse(ok->body).value();
  EXPECT_THAT(body["expireTime"].get<std::string>(),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
  for (const char* bad : {R"({"scope":[]})", R"({"scope":["s"],"lifetime":"1h"})", "nope"}) {
    auto r = http.Post(path, {{"Authorization", "Bearer " + broad.token}}, bad, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << bad;
  }
}

TEST_F(LocalEndpointTest, FaultsApplyPerRouteAndRunOut) {
  httplib::Client http("127.0.0.1", server_->port());
  server_->SetFault("metadata.project", {.status = 503, .times = 2});
  httplib::Headers md = {{"Metadata-Flavor", "Google"}};
  EXPECT_EQ(http.Get("/computeMetadata/v1/project/project-id", md)->status, 503);
  EXPECT_EQ(http.Get("/computeMetadata/v1/instance/service-accounts/default/email", md)->status, 200);
  auto second = http.Get("/computeMetadata/v1/project/project-id", md);
  EXPECT_EQ(second->status, 503);
  EXPECT_EQ(json::Parse(second->body).value()["error"]["status"], "UNAVAILABLE");
  EXPECT_EQ(http.Get("/computeMetadata/v1/project/project-id", md)->status, 200);
  EXPECT_EQ(server_->Count("metadata.project"), 3u);

  server_->SetFault("metadata.project", {.drop = true, .times = 1});
  EXPECT_FALSE(http.Get("/computeMetadata/v1/project/project-id", md));
}

TEST(LocalEndpointStartTest, LoopbackOnly) {
  google_endpoint::Server server({});
  auto r = server.Start("0.0.0.0", 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().str(), "the local endpoint serves loopback addresses only, not 0.0.0.0");
}

}  // namespace
}  // namespace vbq::googleauth::testing
