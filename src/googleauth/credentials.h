// Google credential flows: the JWT bearer grant of a service-account key,
// the refresh grant of a user's credentials, the metadata server, IAM
// impersonation, and the discovery of the machine's application-default
// credentials.
//
// Every token request fails as an googleapi::OAuth2RetrieveError carrying the HTTP
// status (0 when no reply arrived) and the reply body, except
// impersonation, which fails with the IAM service's googleapi::GoogleAPIError.
// Private keys, assertions, refresh tokens and access tokens appear in no
// error text and no log line.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "googleapi/errors.h"

namespace vbq::googleauth {

using WallClock = std::chrono::system_clock;

struct Token {
  std::string access_token;
  std::string token_type = "Bearer";
  // Absent: the issuer gave no lifetime.
  std::optional<WallClock::time_point> expiry;

  // Non-empty and not expired (a token without expiry counts as valid).
  bool Valid(WallClock::time_point now = WallClock::now()) const;
};

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // A fresh token; no caching at this level.
  virtual Result<Token> Fetch(const Context& ctx) const = 0;
};
using TokenSourcePtr = std::shared_ptr<const TokenSource>;

struct ServiceAccountKey {
  std::string email;
  std::string private_key;  // PEM
  std::string token_uri;    // empty: the default token endpoint
  std::string subject;      // domain-wide delegation; usually empty
};

// RFC 7523: an RS256 assertion (iss = e-mail, aud = token URI, scopes
// space-separated, one hour of validity) exchanged at the token URI.
TokenSourcePtr JwtGrantSource(ServiceAccountKey key, std::vector<std::string> scopes);

// The refresh grant of "authorized_user" credentials.
TokenSourcePtr RefreshGrantSource(std::string client_id, std::string client_secret, std::string refresh_token,
                                  std::string token_uri);

// The default service account of the metadata server.
TokenSourcePtr MetadataTokenSource(std::vector<std::string> scopes);

struct ImpersonationConfig {
  std::string target_principal;  // e-mail or unique id of the account
  std::vector<std::string> scopes;
  std::vector<std::string> delegates;
  std::string subject;  // not supported by generateAccessToken: must be empty
  std::chrono::seconds lifetime{3600};
};

// IAM Service Account Credentials generateAccessToken, authenticated with
// a token of caller.
TokenSourcePtr ImpersonatedSource(TokenSourcePtr caller, ImpersonationConfig cfg);

struct Credentials {
  std::string project_id;  // possibly empty
  TokenSourcePtr source;
};

// Application-default credentials for scopes: the file named by
// GOOGLE_APPLICATION_CREDENTIALS (a set but unreadable path is an error),
// the gcloud well-known file, then the metadata server when the machine is
// on Google Cloud or the metadata host was named explicitly.
Result<Credentials> FindDefaultCredentials(const Context& ctx, const std::vector<std::string>& scopes);

// Credentials from the text of a credentials file ("service_account" or
// "authorized_user").
Result<Credentials> CredentialsFromJson(std::string_view text, const std::vector<std::string>& scopes);

// The project of the machine's default credentials, after proving with a
// token that they work.
Result<std::string> GCEDefaultProject(const Context& ctx, std::string_view scope);

namespace internal {
struct HttpReply;
// A token endpoint's answer: {"access_token":..., "expires_in":...,
// "token_type":...}; errors start with prefix. Declared for the fuzz target.
Result<Token> ParseTokenReply(std::string_view prefix, const HttpReply& reply);
}  // namespace internal

// Whether the metadata server should be asked at all: it was named
// explicitly, or the machine shows signs of Google Cloud. Never probes the
// network.
bool MetadataServerAvailable();

}  // namespace vbq::googleauth
