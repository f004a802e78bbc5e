#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "googleapi/errors.h"
#include "googleauth/jwt.h"
#include "googleauth/routes.h"
#include "httpclient/client.h"

namespace vbq::googleauth::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(CreateCacheKeyTest, Shapes) {
  TokenProviderConfig c;
  c.route_path = "bigQuery";
  c.route_method = "GET";
  c.data_source_id = 42;
  c.data_source_updated = model::FromEpochMillis(1'700'000'000'999);
  EXPECT_EQ(CreateCacheKey("jwt", c), "jwt_42_1700000000_bigQuery_GET");  // five parts without scopes

  c.scopes = {"b", "a", "c"};
  EXPECT_EQ(CreateCacheKey("gce", c), "gce_42_1700000000_bigQuery_GET_a-b-c");
  TokenProviderConfig reordered = c;
  reordered.scopes = {"c", "b", "a"};
  EXPECT_EQ(CreateCacheKey("gce", reordered), CreateCacheKey("gce", c));
  EXPECT_EQ(c.scopes, (std::vector<std::string>{"b", "a", "c"})) << "the config's scopes are not sorted in place";

  // Whole seconds, rounded down also before the epoch.
  c.scopes.clear();
  c.data_source_updated = model::FromEpochMillis(-1500);
  EXPECT_EQ(CreateCacheKey("jwt", c), "jwt_42_-2_bigQuery_GET");
}

TEST(RouteTableTest, ScopesInOrder) {
  const RouteInfo* bq = FindRoute("bigQuery");
  ASSERT_NE(bq, nullptr);
  EXPECT_EQ(bq->method, "GET");
  EXPECT_THAT(bq->scopes,
              ElementsAre("https://www.googleapis.com/auth/bigquery", "https://www.googleapis.com/auth/drive",
                          "https://www.googleapis.com/auth/bigquery.insertdata",
                          "https://www.googleapis.com/auth/cloud-platform",
                          "https://www.googleapis.com/auth/cloud-platform.read-only",
                          "https://www.googleapis.com/auth/devstorage.full_control",
                          "https://www.googleapis.com/auth/devstorage.read_only",
                          "https://www.googleapis.com/auth/devstorage.read_write"));
  const RouteInfo* crm = FindRoute("cloudresourcemanager");
  ASSERT_NE(crm, nullptr);
  EXPECT_EQ(crm->method, "GET");
  EXPECT_THAT(crm->scopes, ElementsAre("https://www.googleapis.com/auth/cloudplatformprojects",
                                       "https://www.googleapis.com/auth/cloud-platform.read-only"));
  EXPECT_EQ(FindRoute("storage"), nullptr);
}

enum class Kind { kJwt, kGce, kImpersonatedJwt, kImpersonatedGce };

struct ProviderCase {
  const char* name;
  Kind kind;
  const char* caller_route;  // where the first token comes from
  const char* caller;        // whom it is issued to
};

class ProviderTest : public EndpointTest, public ::testing::WithParamInterface<ProviderCase> {
 protected:
  TokenProviderPtr Make(TokenProviderConfig cfg) {
    switch (GetParam().kind) {
      case Kind::kJwt:
        return NewJwtAccessTokenProvider(std::move(cfg));
      case Kind::kGce:
        return NewGceAccessTokenProvider(std::move(cfg));
      case Kind::kImpersonatedJwt:
        cfg.target_principal = kTarget;
        return NewImpersonatedJwtAccessTokenProvider(std::move(cfg));
      case Kind::kImpersonatedGce:
        cfg.target_principal = kTarget;
        return NewImpersonatedGceAccessTokenProvider(std::move(cfg));
    }
    return nullptr;
  }
  bool Impersonating() const {
    return GetParam().kind == Kind::kImpersonatedJwt || GetParam().kind == Kind::kImpersonatedGce;
  }
  // Token requests of one fetch.
  size_t Fetches() const {
    return Impersonating() ? server_->Count("iam.generateAccessToken") : server_->Count(GetParam().caller_route);
  }
};

TEST_P(ProviderTest, FetchesOnceWithinLifetime) {
  auto p = Make(Config());
  auto first = p->GetAccessToken(Context::Background());
  ASSERT_TRUE(first.has_value()) << Seen(first.error());
  auto second = p->GetAccessToken(Context::Background());
  ASSERT_TRUE(second.has_value()) << Seen(second.error());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(server_->Count(GetParam().caller_route), 1u);
  EXPECT_EQ(server_->Count("iam.generateAccessToken"), Impersonating() ? 1u : 0u);
  EXPECT_EQ(IssuedTo(*first), Impersonating() ? kTarget : GetParam().caller);

  std::vector<std::string> route_scopes = Config().scopes;
  std::vector<std::string> extended = route_scopes;
  extended.push_back("https://www.googleapis.com/auth/cloud-platform");
  const auto& want = Impersonating() ? extended : route_scopes;
  auto caller_req = server_->Requests(GetParam().caller_route).at(0);
  if (GetParam().kind == Kind::kJwt || GetParam().kind == Kind::kImpersonatedJwt) {
    auto claims = json::Parse(*Base64UrlDecode(
        caller_req.Param("assertion")
            .substr(caller_req.Param("assertion").find('.') + 1,
                    caller_req.Param("assertion").rfind('.') - caller_req.Param("assertion").find('.') - 1)));
    ASSERT_TRUE(claims.has_value());
    EXPECT_EQ((*claims)["scope"], fmt::format("{}", fmt::join(want, " ")));
    EXPECT_EQ((*claims)["aud"], server_->TokenUrl());
    EXPECT_EQ((*claims)["iss"], kEmail);
    EXPECT_EQ((*claims)["exp"].get<int64_t>() - (*claims)["iat"].get<int64_t>(), 3600);
  } else {
    EXPECT_EQ(caller_req.Param("scopes"), fmt::format("{}", fmt::join(want, ",")));
    EXPECT_EQ(caller_req.Header("Metadata-Flavor"), "Google");
  }
  if (Impersonating()) {
    auto iam = server_->Requests("iam.generateAccessToken").at(0);
    EXPECT_EQ(iam.path, std::string("/v1/projects/-/serviceAccounts/") + kTarget + ":generateAccessToken");
    // The caller's own token authenticates the call.
    std::string caller_token = iam.Header("Authorization").substr(7);
    EXPECT_EQ(IssuedTo(caller_token), GetParam().caller);
    auto body = json::Parse(iam.body);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ((*body)["scope"], json::Json(extended));
    EXPECT_EQ((*body)["lifetime"], "3600s");
    EXPECT_EQ((*body)["delegates"], json::Json::array());
    EXPECT_EQ(FindRoute("bigQuery")->scopes.size(), 8u) << "the route table is never extended";
  }
}

TEST_P(ProviderTest, ReplacesTokensNearExpiry) {
  // Lifetimes of 10 s or less are never reused; 12 s are.
  for (auto [lifetime, fetches] : {std::pair{10, 2u}, std::pair{12, 1u}}) {
    SCOPED_TRACE(lifetime);
    server_->UpdateConfig([&](google_endpoint::Config& c) { c.token_lifetime = std::chrono::seconds(lifetime); });
    server_->ClearRequests();
    auto p = Make(Config());
    ASSERT_TRUE(p->GetAccessToken(Context::Background()).has_value());
    ASSERT_TRUE(p->GetAccessToken(Context::Background()).has_value());
    EXPECT_EQ(Fetches(), fetches);
  }
}

TEST_P(ProviderTest, FailuresAreRetrievalErrorsWithStatus) {
  struct FaultCase {
    google_endpoint::Fault fault;
    int status;
  };
  // Lasting faults: a passing 5xx is asked again (see below).
  for (const auto& fc :
       {FaultCase{{.status = 400}, 400}, FaultCase{{.status = 503}, 503}, FaultCase{{.drop = true}, 0}}) {
    SCOPED_TRACE(fc.status);
    auto p = Make(Config());
    server_->SetFault(GetParam().caller_route, fc.fault);
    auto r = p->GetAccessToken(Context::Background());
    server_->ClearFaults();
    ASSERT_FALSE(r.has_value());
    Seen(r.error());
    const auto* re = As<googleapi::OAuth2RetrieveError>(r.error());
    ASSERT_NE(re, nullptr) << r.error().str();
    EXPECT_EQ(re->status(), fc.status);
    if (fc.status == 0) {
      // The transport's failure stays in the chain.
      EXPECT_TRUE(Is(r.error(), kUnexpectedEOF)) << ChainText(r.error());
    } else {
      EXPECT_THAT(re->body(), HasSubstr("error"));
    }
    // Nothing was cached: the next call fetches and succeeds.
    auto again = p->GetAccessToken(Context::Background());
    ASSERT_TRUE(again.has_value()) << Seen(again.error());
  }
  // One overloaded answer is passing trouble; a refusal is not.
  for (const auto& [status, want_ok] : {std::pair{503, true}, std::pair{429, true}, std::pair{400, false}}) {
    SCOPED_TRACE(status);
    auto p = Make(Config());
    server_->SetFault(GetParam().caller_route, {.status = status, .times = 1});
    auto r = p->GetAccessToken(Context::Background());
    server_->ClearFaults();
    EXPECT_EQ(r.has_value(), want_ok);
  }
}

INSTANTIATE_TEST_SUITE_P(Providers, ProviderTest,
                         ::testing::Values(ProviderCase{"Jwt", Kind::kJwt, "token", kEmail},
                                           ProviderCase{"Gce", Kind::kGce, "metadata.token",
                                                        "default@demo-proj.iam.gserviceaccount.com"},
                                           ProviderCase{"ImpersonatedJwt", Kind::kImpersonatedJwt, "token", kEmail},
                                           ProviderCase{"ImpersonatedGce", Kind::kImpersonatedGce, "metadata.token",
                                                        "default@demo-proj.iam.gserviceaccount.com"}),
                         [](const auto& info) { return std::string(info.param.name); });

using TokenCacheTest = EndpointTest;

TEST_F(TokenCacheTest, TokenWithoutExpiryIsNeverReused) {
  server_->SetFault("token", {.status = 200, .body = R"({"access_token":"no-expiry","token_type":"Bearer"})"});
  auto p = NewJwtAccessTokenProvider(Config());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(p->GetAccessToken(Context::Background()).value_or(""), "no-expiry");
  EXPECT_EQ(server_->Count("token"), 3u);
}

TEST_F(TokenCacheTest, ReplyWithoutTokenIsAnError) {
  server_->SetFault("token", {.status = 200, .body = R"({"expires_in":3600})"});
  auto r = NewJwtAccessTokenProvider(Config())->GetAccessToken(Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(Seen(r.error()), "oauth2: server response missing access_token\n\n");
}

TEST_F(TokenCacheTest, ImpersonationErrorsCarryTheApiStatus) {
  server_->SetFault("iam.generateAccessToken", {.status = 403, .times = 1});
  auto cfg = Config();
  cfg.target_principal = kTarget;
  auto r = NewImpersonatedJwtAccessTokenProvider(cfg)->GetAccessToken(Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(Seen(r.error()), StartsWith("impersonate: unable to generate access token: googleapi: Error 403: "));
  const auto* api = As<googleapi::GoogleAPIError>(r.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->code(), 403);
}

TEST_F(TokenCacheTest, PrincipalStaysOnePathSegment) {
  auto cfg = Config();
  cfg.target_principal = "../../../token?x=";
  auto r = NewImpersonatedJwtAccessTokenProvider(cfg)->GetAccessToken(Context::Background());
  ASSERT_FALSE(r.has_value());
  Seen(r.error());
  EXPECT_EQ(server_->Count("token"), 1u) << "only the caller's own token request reaches the token endpoint";
}

TEST_F(TokenCacheTest, WrongKeyIsRefusedBySignature) {
  auto cfg = Config();
  cfg.jwt_token_config->private_key = OtherKeys().private_pem_pkcs1;
  auto r = NewJwtAccessTokenProvider(cfg)->GetAccessToken(Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(Seen(r.error()), HasSubstr("Invalid JWT Signature."));
  EXPECT_EQ(As<googleapi::OAuth2RetrieveError>(r.error())->status(), 400);

  // The same account's key in PKCS#1 form is accepted.
  cfg.jwt_token_config->private_key = Keys().private_pem_pkcs1;
  auto ok = NewJwtAccessTokenProvider(cfg)->GetAccessToken(Context::Background());
  EXPECT_TRUE(ok.has_value()) << Seen(ok.error());
}

TEST_F(TokenCacheTest, UnusableKeysFailWithoutQuotingThem) {
  std::string pem = Keys().private_pem;
  std::string garbled = pem;
  garbled[garbled.size() / 2] = '!';
  for (const std::string& key : {std::string(""), garbled, std::string("not a key at all")}) {
    auto cfg = Config();
    cfg.jwt_token_config->private_key = key;
    auto r = NewJwtAccessTokenProvider(cfg)->GetAccessToken(Context::Background());
    ASSERT_FALSE(r.has_value());
    std::string text = Seen(r.error());
    EXPECT_THAT(text, HasSubstr("private key"));
    if (key.size() > 70) {
      EXPECT_EQ(text.find(key.substr(40, 30)), std::string::npos);
    }
  }
  EXPECT_EQ(server_->Count("token"), 0u);
}

TEST_F(TokenCacheTest, MiddlewareSetsBearerAndStopsFailedRequests) {
  // The route's own scopes: projects.search accepts a token made for them.
  auto cfg = Config("cloudresourcemanager");
  cfg.scopes = FindRoute("cloudresourcemanager")->scopes;
  auto provider = NewJwtAccessTokenProvider(cfg);
  httpclient::Options opts;
  opts.middlewares = {httpclient::NamedMiddleware(std::string(kAuthMiddlewareName), AuthMiddleware(provider))};
  auto client = httpclient::New(opts);
  ASSERT_TRUE(client.has_value()) << client.error().str();

  httpclient::Request req{.ctx = Context::Background(), .url = server_->BaseUrl() + "/v3/projects:search"};
  httpclient::SetHeader(req.header, "Authorization", "Bearer stale");
  auto resp = (*client)->Do(req);
  ASSERT_TRUE(resp.has_value()) << Seen(resp.error());
  EXPECT_EQ(resp->status, 200);
  auto seen = server_->Requests("crm.projects.search");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer " + provider->GetAccessToken(Context::Background()).value());
  EXPECT_EQ(server_->Count("token"), 1u);

  // A token failure fails the request before it is sent.
  auto failing = NewJwtAccessTokenProvider(Config("other"));
  opts.middlewares = {httpclient::NamedMiddleware(std::string(kAuthMiddlewareName), AuthMiddleware(failing))};
  client = httpclient::New(opts);
  server_->SetFault("token", {.status = 400, .times = 1});
  httpclient::Request req2{.ctx = Context::Background(), .url = server_->BaseUrl() + "/v3/projects:search"};
  auto failed = (*client)->Do(req2);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(Seen(failed.error()),
              StartsWith("failed to retrieve google access token: oauth2: cannot fetch token: 400 Bad Request\n"
                         "Response: {"));
  EXPECT_EQ(As<googleapi::OAuth2RetrieveError>(failed.error())->status(), 400);
  EXPECT_EQ(server_->Count("crm.projects.search"), 1u);
  // Fetches are logged (without their tokens: see TearDown).
  EXPECT_EQ(sink_->Matching({"Fetching google access token", "\"kind\":\"jwt\""}).size(), 2u);
}

TEST_F(TokenCacheTest, CancelledContextFetchesNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = NewJwtAccessTokenProvider(Config())->GetAccessToken(ctx);
  ASSERT_FALSE(r.has_value());
  Seen(r.error());
  EXPECT_TRUE(Is(r.error(), kCanceled)) << r.error().str();
}

}  // namespace
}  // namespace vbq::googleauth::testing
