// Access-token providers of the Google API routes, their token cache, and
// the outgoing middleware that puts the token on each request.
//
//   auto provider = NewJwtAccessTokenProvider(cfg);
//   opts.middlewares.push_back(httpclient::NamedMiddleware(
//       std::string(kAuthMiddlewareName), AuthMiddleware(provider)));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/logger.h"
#include "base/result.h"
#include "httpclient/options.h"
#include "model/model.h"

namespace vbq::googleauth {

inline constexpr std::string_view kAuthMiddlewareName = "GoogleAuthentication";

struct JwtTokenConfig {
  std::string email;
  std::string private_key;  // PEM; secret
  std::string uri;          // token endpoint; empty: the default one
};

struct TokenProviderConfig {
  std::string route_path;
  std::string route_method;
  int64_t data_source_id = 0;
  model::TimePoint data_source_updated{};
  std::vector<std::string> scopes;
  std::string target_principal;
  std::string subject;
  std::vector<std::string> delegates;
  std::optional<JwtTokenConfig> jwt_token_config;
};

class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  // A cached token while it has more than 10 s to live, else a fresh one.
  // Fetches of one provider never overlap.
  virtual Result<std::string> GetAccessToken(const Context& ctx) = 0;
};
using TokenProviderPtr = std::shared_ptr<TokenProvider>;

// Each returns a provider with an empty cache; errors appear when a token
// is requested.
TokenProviderPtr NewJwtAccessTokenProvider(TokenProviderConfig cfg);
TokenProviderPtr NewImpersonatedJwtAccessTokenProvider(TokenProviderConfig cfg);
TokenProviderPtr NewGceAccessTokenProvider(TokenProviderConfig cfg);
TokenProviderPtr NewImpersonatedGceAccessTokenProvider(TokenProviderConfig cfg);

// "<kind>_<id>_<updated seconds>_<route>_<method>[_<sorted scopes joined by ->]".
std::string CreateCacheKey(std::string_view kind, const TokenProviderConfig& cfg);

// Sets "Authorization: Bearer <token>" (replacing any) on every request;
// when no token can be had the request is not sent and fails with
// "failed to retrieve google access token: %w".
httpclient::MiddlewareFunc AuthMiddleware(TokenProviderPtr provider);

// The logger of this library (the default logger unless replaced).
log::Logger Logger();
void SetLogger(log::Logger logger);

}  // namespace vbq::googleauth
