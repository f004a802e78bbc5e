#include "googleauth/token_provider.h"

#include <time.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/result.h"
#include "googleapi/errors.h"
#include "googleauth/credentials.h"
#include "googleauth/routes.h"

namespace vbq::googleauth {
namespace {

std::mutex g_log_mu;  // guards g_logger
std::shared_ptr<const log::Logger> g_logger;

// The source of fresh tokens behind one provider; its key never changes.
struct ProviderSource {
  std::string_view kind;  // "jwt" or "gce"
  std::string cache_key;
  TokenSourcePtr source;
};

// The wall clock at tick resolution, cheaper than a precise reading on the
// hot path. Tokens are judged by differences of two of its readings, so its
// lag behind the true time cancels out.
WallClock::time_point CoarseNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                               std::chrono::nanoseconds(ts.tv_nsec)));
}

std::vector<std::string> WithCloudPlatform(std::vector<std::string> scopes) {
  scopes.emplace_back(scope::kCloudPlatform);
  return scopes;
}

ServiceAccountKey KeyOf(const TokenProviderConfig& cfg) {
  ServiceAccountKey key;
  if (cfg.jwt_token_config) {
    key.email = cfg.jwt_token_config->email;
    key.private_key = cfg.jwt_token_config->private_key;
    key.token_uri = cfg.jwt_token_config->uri;
  }
  key.subject = cfg.subject;
  return key;
}

ImpersonationConfig ImpersonationOf(const TokenProviderConfig& cfg, std::vector<std::string> scopes) {
  return ImpersonationConfig{.target_principal = cfg.target_principal,
                             .scopes = std::move(scopes),
                             .delegates = cfg.delegates,
                             .subject = cfg.subject};
}

// The caller's credentials are the machine's, found afresh per fetch.
class DefaultCredentialsSource final : public TokenSource {
 public:
  explicit DefaultCredentialsSource(std::vector<std::string> scopes) : scopes_(std::move(scopes)) {}
  Result<Token> Fetch(const Context& ctx) const override {
    VBQ_ASSIGN_OR_RETURN(auto creds, FindDefaultCredentials(ctx, scopes_));
    return creds.source->Fetch(ctx);
  }

 private:
  std::vector<std::string> scopes_;
};

// 429 and 5xx answers of the token services, and connections that broke
// after they were made; a refusal or a dial failure is not passing trouble.
bool TransientTokenFailure(const Error& err) {
  auto transient = [](int code) { return code == 429 || code >= 500; };
  if (const auto* o = As<googleapi::OAuth2RetrieveError>(err)) return transient(o->status());
  if (const auto* g = As<googleapi::GoogleAPIError>(err)) return transient(g->code());
  if (const auto* n = As<NetOpError>(err)) return n->op() != "dial";
  return false;
}

// Thread-safe: GetAccessToken may be called concurrently.
class TokenProviderImpl final : public TokenProvider {
 public:
  explicit TokenProviderImpl(ProviderSource source) : source_(std::move(source)) {}

  Result<std::string> GetAccessToken(const Context& ctx) override {
    const std::string& key = source_.cache_key;
    {
      std::shared_lock lock(mu_);
      if (const std::string* token = Reusable(key)) return *token;
    }
    // Held across the fetch: at most one token request per provider, and
    // callers that queued behind it take its token.
    std::unique_lock lock(mu_);
    if (const std::string* token = Reusable(key)) return *token;
    Logger().Debug("Fetching google access token", {"kind", source_.kind});
    auto token = source_.source->Fetch(ctx);
    // A token endpoint that is briefly overloaded is asked again: every
    // query of the data source waits on this one token.
    auto pause = std::chrono::milliseconds(200);
    for (int attempt = 1; !token && attempt < 3 && TransientTokenFailure(token.error()); ++attempt) {
      if (ctx.WaitFor(pause)) break;
      pause *= 2;
      token = source_.source->Fetch(ctx);
    }
    if (!token) {
      Logger().Debug("Failed to fetch google access token", {"kind", source_.kind});
      return Fail(token.error());
    }
    Entry& slot = cache_[key];
    slot.token = std::move(*token);
    slot.reuse_until.reset();
    if (slot.token.expiry) {
      // Measured on the same clock as the check, so that its lag cannot
      // stretch the reuse: the token is reused while more than 10 s of
      // its life remain.
      slot.reuse_until = CoarseNow() + (*slot.token.expiry - WallClock::now()) - std::chrono::seconds(10);
    }
    return slot.token.access_token;
  }

 private:
  struct Entry {
    Token token;
    // Absent for a token without expiry: never reused.
    std::optional<WallClock::time_point> reuse_until;
  };

  // The cached token while it may be reused; callers hold mu_.
  const std::string* Reusable(const std::string& key) const {
    auto it = cache_.find(key);
    if (it == cache_.end() || !it->second.reuse_until || CoarseNow() >= *it->second.reuse_until) return nullptr;
    return &it->second.token.access_token;
  }

  ProviderSource source_;  // constant after construction
  // Guards cache_; held exclusively across a fetch, which also serialises
  // the calls of source_.source.
  std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> cache_;
};

}  // namespace

std::string CreateCacheKey(std::string_view kind, const TokenProviderConfig& cfg) {
  int64_t updated = std::chrono::floor<std::chrono::seconds>(cfg.data_source_updated).time_since_epoch().count();
  std::string key = fmt::format("{}_{}_{}_{}_{}", kind, cfg.data_source_id, updated, cfg.route_path, cfg.route_method);
  if (!cfg.scopes.empty()) {
    std::vector<std::string> sorted = cfg.scopes;
    std::sort(sorted.begin(), sorted.end());
    key += '_';
    for (size_t i = 0; i < sorted.size(); ++i) {
      if (i > 0) key += '-';
      key += sorted[i];
    }
  }
  return key;
}

TokenProviderPtr NewJwtAccessTokenProvider(TokenProviderConfig cfg) {
  return std::make_shared<TokenProviderImpl>(
      ProviderSource{"jwt", CreateCacheKey("jwt", cfg), JwtGrantSource(KeyOf(cfg), cfg.scopes)});
}
TokenProviderPtr NewImpersonatedJwtAccessTokenProvider(TokenProviderConfig cfg) {
  std::vector<std::string> scopes = WithCloudPlatform(cfg.scopes);
  ServiceAccountKey key = KeyOf(cfg);
  key.subject.clear();  // the subject belongs to the impersonation, not the caller
  return std::make_shared<TokenProviderImpl>(
      ProviderSource{"jwt", CreateCacheKey("jwt", cfg),
                     ImpersonatedSource(JwtGrantSource(std::move(key), scopes), ImpersonationOf(cfg, scopes))});
}
TokenProviderPtr NewGceAccessTokenProvider(TokenProviderConfig cfg) {
  return std::make_shared<TokenProviderImpl>(
      ProviderSource{"gce", CreateCacheKey("gce", cfg), std::make_shared<DefaultCredentialsSource>(cfg.scopes)});
}
TokenProviderPtr NewImpersonatedGceAccessTokenProvider(TokenProviderConfig cfg) {
  std::vector<std::string> scopes = WithCloudPlatform(cfg.scopes);
  return std::make_shared<TokenProviderImpl>(ProviderSource{
      "gce", CreateCacheKey("gce", cfg),
      ImpersonatedSource(std::make_shared<DefaultCredentialsSource>(scopes), ImpersonationOf(cfg, scopes))});
}

httpclient::MiddlewareFunc AuthMiddleware(TokenProviderPtr provider) {
  return [provider](const httpclient::Options&, httpclient::RequestSender next) -> httpclient::RequestSender {
    return [provider, next = std::move(next)](httpclient::Request& req) -> Result<httpclient::Response> {
      if (!provider) return Failf("failed to retrieve google access token: no token provider");
      auto token = provider->GetAccessToken(req.ctx);
      if (!token) return Fail(Errorf("failed to retrieve google access token: {}", token.error()));
      httpclient::SetHeader(req.header, "Authorization", "Bearer " + *token);
      return next(req);
    };
  };
}

log::Logger Logger() {
  std::lock_guard lock(g_log_mu);
  return g_logger ? *g_logger : log::Default();
}

void SetLogger(log::Logger logger) {
  std::lock_guard lock(g_log_mu);
  g_logger = std::make_shared<const log::Logger>(std::move(logger));
}

}  // namespace vbq::googleauth
