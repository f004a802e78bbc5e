/*
 * Builds token sources for four credential kinds: service-account JWT grants, refresh-token
 * grants, the metadata server, and impersonation through the IAM credentials API. It also finds
 * default credentials by searching an environment variable, then the well-known file, then the
 * metadata server. Each source's Fetch sends one request and turns the reply into a Token through
 * ParseTokenReply or its own parsing. Every failure path passes the request's secrets to Redact
 * before any body or transport message is stored in an error.
 */
#include "googleauth/credentials.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include "base/json.h"
#include "base/logger.h"
#include "base/result.h"
#include "base/strings.h"
#include "base/time.h"
#include "googleapi/errors.h"
#include "googleauth/endpoints.h"
#include "googleauth/google_http.h"
#include "googleauth/jwt.h"
#include "googleauth/private_key.h"

namespace vbq::googleauth {
namespace {

using internal::HttpReply;
using internal::Redact;
using internal::StatusLine;

// A reply body of 1500 bytes is quoted in an error message as its first 1024 bytes followed by
// "...".
constexpr size_t kMaxMessageBody = 1024;
// A year: longer than any token an issuer grants.
constexpr std::chrono::seconds kMaxTokenLifetime = std::chrono::hours(24 * 366);
constexpr std::string_view kGrantJwtBearer = "urn:ietf:params:oauth:grant-type:jwt-bearer";

// A variable set to an empty string counts as unset, so the credential search moves on to the next
// source.
std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::string Truncated(std::string_view s) {
  if (s.size() <= kMaxMessageBody) return std::string(s);
  return std::string(s.substr(0, kMaxMessageBody)) + "...";
}

// A failed exchange without any reply: status 0, the transport error kept
// in the chain for callers that look for network failures.
Error NoReplyError(std::string_view prefix, const Error& transport, std::initializer_list<std::string_view> secrets) {
  std::string msg = Redact(fmt::format("{}: {}", prefix, transport.message()), secrets);
  // The chain holds a status-0 OAuth2RetrieveError with an empty body, followed by the original
  // transport error.
  Error retrieve = MakeError<googleapi::OAuth2RetrieveError>(0, "", msg);
  return WithCauses(msg, std::vector<Error>{retrieve, transport});
}

Error StatusError(std::string_view prefix, const HttpReply& reply, std::initializer_list<std::string_view> secrets) {
  // The body is redacted before it is stored. The message quotes at most kMaxMessageBody bytes of
  // it, while the error keeps the whole redacted body.
  std::string body = Redact(reply.body, secrets);
  std::string msg = fmt::format("{}: {}\nResponse: {}", prefix, StatusLine(reply.status), Truncated(body));
  return MakeError<googleapi::OAuth2RetrieveError>(reply.status, std::move(body), std::move(msg));
}

}  // namespace

namespace internal {

// The body is not quoted in errors: a malformed reply may still hold a token.
Result<Token> ParseTokenReply(std::string_view prefix, const HttpReply& reply) {
  auto doc = json::Parse(reply.body);
  if (!doc || !doc->is_object()) {
    return Fail(
        MakeError<googleapi::OAuth2RetrieveError>(reply.status, "", fmt::format("{}: malformed token reply", prefix)));
  }
  Token t;
  if (const auto* v = json::Find(*doc, "access_token"); v && v->is_string()) t.access_token = v->get<std::string>();
  // A missing, non-string or empty access_token fails, even when the HTTP status was 2xx.
  if (t.access_token.empty()) {
    return Fail(
        MakeError<googleapi::OAuth2RetrieveError>(reply.status, "", "oauth2: server response missing access_token"));
  }
  if (const auto* v = json::Find(*doc, "token_type"); v && v->is_string() && !v->get<std::string>().empty()) {
    t.token_type = v->get<std::string>();
  }
  int64_t expires_in = 0;
  if (const auto* v = json::Find(*doc, "expires_in"); v) {
    // The string form is accepted only if the whole text is a base-10 integer. "3600" gives 3600,
    // while "3600s" or "" leaves 0.
    if (!json::IntegerOf(*v, &expires_in) && v->is_string()) {
      // Some servers send the number as a string.
      char* end = nullptr;
      const std::string& s = v->get_ref<const std::string&>();
      long long n = std::strtoll(s.c_str(), &end, 10);
      if (end != s.c_str() && *end == '\0') expires_in = n;
    }
  }
  // A lifetime past any real token's is cut short: the expiry must fit the
  // clock, and such a token is refreshed long before either matters.
  if (expires_in > 0) t.expiry = WallClock::now() + std::min(std::chrono::seconds(expires_in), kMaxTokenLifetime);
  // When expires_in is 0 or negative, no expiry is set, and Token::Valid then treats the token as
  // not expiring.
  return t;
}

}  // namespace internal

namespace {

using internal::ParseTokenReply;

Result<Token> TokenEndpointExchange(const Context& ctx, const std::string& uri, std::string form,
                                    std::initializer_list<std::string_view> secrets) {
  constexpr std::string_view kPrefix = "oauth2: cannot fetch token";
  httpclient::Request req{.ctx = ctx, .method = "POST", .url = uri};
  httpclient::SetHeader(req.header, "Content-Type", "application/x-www-form-urlencoded");
  req.body = std::move(form);
  auto reply = internal::Send(req);
  if (!reply) return Fail(NoReplyError(kPrefix, reply.error(), secrets));
  // Any status outside 200–299 fails with the redacted reply, and redirects are not followed here.
  if (reply->status < 200 || reply->status > 299) return Fail(StatusError(kPrefix, *reply, secrets));
  return ParseTokenReply(kPrefix, *reply);
}

// A separator goes before an element only once something has been written, so empty leading
// elements add none.
std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

class JwtGrant final : public TokenSource {
 public:
  JwtGrant(ServiceAccountKey key, std::vector<std::string> scopes) : key_(std::move(key)), scopes_(std::move(scopes)) {}

  Result<Token> Fetch(const Context& ctx) const override {
    std::string uri = key_.token_uri.empty() ? Endpoints().oauth_token : key_.token_uri;
    // iat is whole seconds since the epoch, and exp is one hour later. The audience is the same
    // URI the assertion is posted to.
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(WallClock::now().time_since_epoch()).count();
    JwtClaims claims{
        .iss = key_.email, .scope = Join(scopes_, " "), .aud = uri, .sub = key_.subject, .iat = now, .exp = now + 3600};
    auto assertion = MakeAssertion(claims, key_.private_key);
    if (!assertion) return Fail(Errorf("oauth2: {}", assertion.error()));
    std::string form = internal::FormEncode({{"grant_type", std::string(kGrantJwtBearer)}, {"assertion", *assertion}});
    // The signed assertion is passed as a secret so it is redacted from any error.
    return TokenEndpointExchange(ctx, uri, std::move(form), {*assertion});
  }

 private:
  ServiceAccountKey key_;
  std::vector<std::string> scopes_;
};

class RefreshGrant final : public TokenSource {
 public:
  RefreshGrant(std::string client_id, std::string client_secret, std::string refresh_token, std::string token_uri)
      : client_id_(std::move(client_id)),
        client_secret_(std::move(client_secret)),
        refresh_token_(std::move(refresh_token)),
        token_uri_(std::move(token_uri)) {}

  Result<Token> Fetch(const Context& ctx) const override {
    std::string uri = token_uri_.empty() ? Endpoints().oauth_token : token_uri_;
    std::string form = internal::FormEncode({{"grant_type", "refresh_token"},
                                             {"client_id", client_id_},
                                             {"client_secret", client_secret_},
                                             {"refresh_token", refresh_token_}});
    // Both the client secret and the refresh token are redacted. The client id is not.
    return TokenEndpointExchange(ctx, uri, std::move(form), {client_secret_, refresh_token_});
  }

 private:
  std::string client_id_, client_secret_, refresh_token_, token_uri_;
};

// GET on the metadata server; genuine replies carry Metadata-Flavor: Google.
Result<HttpReply> MetadataGet(const Context& ctx, std::string_view path) {
  httpclient::Request req{
      .ctx = ctx, .method = "GET", .url = Endpoints().metadata + "/computeMetadata/v1/" + std::string(path)};
  httpclient::SetHeader(req.header, "Metadata-Flavor", "Google");
  auto reply = internal::Send(req);
  if (!reply) return reply;
  // Only 200 replies are checked for the header. Other statuses reach the caller's status handling
  // unchanged.
  if (reply->status == 200 && httpclient::GetHeader(reply->header, "Metadata-Flavor") != "Google") {
    return Failf("metadata: the reply to {} lacks the header Metadata-Flavor: Google", path);
  }
  return reply;
}

class MetadataToken final : public TokenSource {
 public:
  explicit MetadataToken(std::vector<std::string> scopes) : scopes_(std::move(scopes)) {}

  Result<Token> Fetch(const Context& ctx) const override {
    constexpr std::string_view kPrefix = "compute: cannot fetch token from the metadata server";
    std::string path = "instance/service-accounts/default/token";
    // Each scope is escaped on its own and the scopes are joined with commas. With no scopes the
    // query is left out.
    if (!scopes_.empty()) {
      std::vector<std::string> escaped;
      for (const auto& s : scopes_) escaped.push_back(internal::QueryEscape(s));
      path += "?scopes=" + Join(escaped, ",");
    }
    auto reply = MetadataGet(ctx, path);
    if (!reply) return Fail(NoReplyError(kPrefix, reply.error(), {}));
    if (reply->status != 200) return Fail(StatusError(kPrefix, *reply, {}));
    return ParseTokenReply(kPrefix, *reply);
  }

 private:
  std::vector<std::string> scopes_;
};

// Percent-encodes everything but unreserved characters and '@', so that a
// principal from settings stays one path segment.
std::string PathSegment(std::string_view s) { return PercentEncode(s, "@"); }

class Impersonated final : public TokenSource {
 public:
  Impersonated(TokenSourcePtr caller, ImpersonationConfig cfg) : caller_(std::move(caller)), cfg_(std::move(cfg)) {}

  Result<Token> Fetch(const Context& ctx) const override {
    constexpr std::string_view kPrefix = "impersonate: unable to generate access token";
    // The configuration is checked before any network call: subject first, then target principal,
    // then caller.
    if (!cfg_.subject.empty())
      return Failf("{}: a subject needs domain-wide delegation, which is not supported", kPrefix);
    if (cfg_.target_principal.empty()) return Failf("{}: no service account to impersonate", kPrefix);
    if (!caller_) return Failf("{}: no source credentials", kPrefix);
    // The caller's token is fetched on every call, because this source keeps no cache of its own.
    auto caller_token = caller_->Fetch(ctx);
    if (!caller_token) return Fail(Errorf("{}: {}", kPrefix, caller_token.error()));

    json::Json body = json::Json::object();
    json::Json delegates = json::Json::array();
    // Each delegate e becomes "projects/-/serviceAccounts/e".
    for (const auto& d : cfg_.delegates) delegates.push_back("projects/-/serviceAccounts/" + d);
    body["delegates"] = std::move(delegates);
    body["scope"] = cfg_.scopes;
    // The lifetime is sent as whole seconds with an "s" suffix; 3600 seconds becomes "3600s".
    body["lifetime"] = fmt::format("{}s", cfg_.lifetime.count());
    VBQ_ASSIGN_OR_RETURN(auto text, json::Dump(body));

    httpclient::Request req{.ctx = ctx,
                            .method = "POST",
                            .url = Endpoints().iam_credentials + "/v1/projects/-/serviceAccounts/" +
                                   PathSegment(cfg_.target_principal) + ":generateAccessToken"};
    httpclient::SetHeader(req.header, "Content-Type", "application/json");
    httpclient::SetHeader(req.header, "Authorization", caller_token->token_type + " " + caller_token->access_token);
    req.body = std::move(text);
    auto reply = internal::Send(req);
    const std::string& secret = caller_token->access_token;
    if (!reply) {
      // The caller's token is in the request, never in the transport's text;
      // redact anyway in case a proxy echoes it.
      return Fail(WithCauses(Redact(fmt::format("{}: {}", kPrefix, reply.error().message()), {secret}),
                             std::vector<Error>{reply.error()}));
    }
    if (reply->status < 200 || reply->status > 299) {
      // The body is redacted before it is parsed, so the resulting GoogleAPIError never holds the
      // caller's token in its body or message.
      Error api = googleapi::ErrorFromResponse(reply->status, Redact(reply->body, {secret}));
      return Fail(Errorf("{}: {}", kPrefix, api));
    }
    // A body that is not JSON, or that lacks accessToken, ends in the "no access token" failure
    // below. A missing expireTime leaves the token without an expiry.
    auto doc = json::Parse(reply->body);
    Token t;
    if (doc && doc->is_object()) {
      if (const auto* v = json::Find(*doc, "accessToken"); v && v->is_string()) t.access_token = v->get<std::string>();
      if (const auto* v = json::Find(*doc, "expireTime"); v && v->is_string()) {
        auto expiry = ParseRFC3339(v->get<std::string>());
        if (!expiry) return Failf("{}: unable to parse the expiry time", kPrefix);
        // Held within what the clock can count (see kMaxTokenLifetime); a
        // past expiry stays past.
        const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(WallClock::now());
        // An expiry decades in the past becomes 24 hours ago, so the token is still invalid. One
        // beyond a year is capped at now plus kMaxTokenLifetime.
        t.expiry = WallClock::time_point(std::clamp(*expiry, now - std::chrono::hours(24), now + kMaxTokenLifetime));
      }
    }
    if (t.access_token.empty()) return Failf("{}: the reply has no access token", kPrefix);
    return t;
  }

 private:
  TokenSourcePtr caller_;
  ImpersonationConfig cfg_;
};

// Used to quote a credentials type in an error. Quotes and backslashes get a backslash, control
// bytes become \xNN (a tab becomes \x09), and all other bytes pass through unchanged.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// CLOUDSDK_CONFIG takes precedence over HOME. An empty result means neither is set, and the caller
// skips the file.
std::string WellKnownFile() {
  if (auto dir = Env("CLOUDSDK_CONFIG")) return *dir + "/application_default_credentials.json";
  if (auto home = Env("HOME")) return *home + "/.config/gcloud/application_default_credentials.json";
  return "";
}

// Only the first line is searched. A missing or unreadable file counts as not containing the
// needle.
bool FileContains(const char* path, std::string_view needle) {
  std::ifstream in(path);
  std::string line;
  return in && std::getline(in, line) && line.find(needle) != std::string::npos;
}

}  // namespace

// The comparison is strict, so a token expiring exactly at now is invalid. A token without an
// expiry is valid while it is not empty.
bool Token::Valid(WallClock::time_point now) const { return !access_token.empty() && (!expiry || *expiry > now); }

TokenSourcePtr JwtGrantSource(ServiceAccountKey key, std::vector<std::string> scopes) {
  return std::make_shared<JwtGrant>(std::move(key), std::move(scopes));
}

TokenSourcePtr RefreshGrantSource(std::string client_id, std::string client_secret, std::string refresh_token,
                                  std::string token_uri) {
  return std::make_shared<RefreshGrant>(std::move(client_id), std::move(client_secret), std::move(refresh_token),
                                        std::move(token_uri));
}

TokenSourcePtr MetadataTokenSource(std::vector<std::string> scopes) {
  return std::make_shared<MetadataToken>(std::move(scopes));
}

TokenSourcePtr ImpersonatedSource(TokenSourcePtr caller, ImpersonationConfig cfg) {
  return std::make_shared<Impersonated>(std::move(caller), std::move(cfg));
}

bool MetadataServerAvailable() {
  // An explicitly configured endpoint skips the environment and DMI checks.
  if (Endpoints().metadata_explicit) return true;
  // Serverless environments announce themselves; machines say so in DMI.
  if (Env("K_SERVICE") || Env("FUNCTION_NAME") || Env("CLOUD_RUN_JOB")) return true;
  return FileContains("/sys/class/dmi/id/bios_vendor", "Google") ||
         FileContains("/sys/class/dmi/id/product_name", "Google");
}

Result<Credentials> CredentialsFromJson(std::string_view text, const std::vector<std::string>& scopes) {
  auto doc = json::Parse(text);
  // The parser's message quotes the text near the fault, which may be key
  // material: report only that the file is not JSON.
  if (!doc || !doc->is_object()) return Failf("google: the credentials file is not a JSON object");
  std::string type, project_id;
  json::ObjectReader r(*doc);
  r.Read("type", &type).Read("project_id", &project_id);
  // The reader's error is checked after each batch of reads, so a field of the wrong type fails
  // without naming or quoting the text.
  if (!r.error().ok()) return Failf("google: the credentials file has a member of the wrong type");
  Credentials c;
  c.project_id = project_id;
  if (type == "service_account") {
    ServiceAccountKey key;
    r.Read("client_email", &key.email).Read("private_key", &key.private_key).Read("token_uri", &key.token_uri);
    if (!r.error().ok()) return Failf("google: the credentials file has a member of the wrong type");
    // token_uri may be empty; Fetch then falls back to the default token endpoint.
    if (key.email.empty() || key.private_key.empty()) {
      return Failf("google: service account credentials lack client_email or private_key");
    }
    c.source = JwtGrantSource(std::move(key), scopes);
    return c;
  }
  if (type == "authorized_user") {
    std::string id, secret, refresh, uri;
    r.Read("client_id", &id).Read("client_secret", &secret).Read("refresh_token", &refresh).Read("token_uri", &uri);
    if (!r.error().ok()) return Failf("google: the credentials file has a member of the wrong type");
    // The client secret may be empty. Only the id and the refresh token are required.
    if (id.empty() || refresh.empty()) return Failf("google: user credentials lack client_id or refresh_token");
    c.project_id.clear();  // a quota project is not the project
    c.source = RefreshGrantSource(std::move(id), std::move(secret), std::move(refresh), std::move(uri));
    return c;
  }
  return Failf("google: unsupported credentials type {}", Quote(type));
}

// Sources are tried in a fixed order: the GOOGLE_APPLICATION_CREDENTIALS file, the well-known
// file, then the metadata server. GOOGLE_CLOUD_PROJECT, or else GCLOUD_PROJECT, overrides the
// project found by any of them.
Result<Credentials> FindDefaultCredentials(const Context& ctx, const std::vector<std::string>& scopes) {
  std::optional<std::string> env_project = Env("GOOGLE_CLOUD_PROJECT");
  if (!env_project) env_project = Env("GCLOUD_PROJECT");
  auto with_project = [&](Credentials c) {
    if (env_project) c.project_id = *env_project;
    return c;
  };

  // Once this variable is set, a file that cannot be read or parsed ends the search instead of
  // falling through to the other sources.
  if (auto path = Env("GOOGLE_APPLICATION_CREDENTIALS")) {
    auto text = internal::ReadSmallFile(*path);
    if (!text) {
      return Fail(
          Errorf("google: error getting credentials using GOOGLE_APPLICATION_CREDENTIALS environment variable: {}",
                 text.error()));
    }
    VBQ_ASSIGN_OR_RETURN(auto c, CredentialsFromJson(*text, scopes));
    return with_project(std::move(c));
  }
  // Existence is checked first, so a missing well-known file falls through to the metadata server,
  // while an existing but unreadable or malformed one fails.
  if (std::string well_known = WellKnownFile(); !well_known.empty() && ::access(well_known.c_str(), F_OK) == 0) {
    auto text = internal::ReadSmallFile(well_known);
    if (!text) return Fail(Errorf("google: error getting credentials using well-known file: {}", text.error()));
    auto c = CredentialsFromJson(*text, scopes);
    if (!c) return Fail(Errorf("google: error getting credentials using well-known file: {}", c.error()));
    return with_project(std::move(*c));
  }
  if (MetadataServerAvailable()) {
    Credentials c{.project_id = "", .source = MetadataTokenSource(scopes)};
    if (env_project) {
      c.project_id = *env_project;
    } else if (auto reply = MetadataGet(ctx, "project/project-id"); reply && reply->status == 200) {
      c.project_id = reply->body;
      // Trailing newlines and spaces in the metadata reply are trimmed; leading ones are kept.
      while (!c.project_id.empty() && (c.project_id.back() == '\n' || c.project_id.back() == ' ')) {
        c.project_id.pop_back();
      }
    }
    return c;
  }
  return Failf(
      "google: could not find default credentials. See "
      "https://cloud.google.com/docs/authentication/external/set-up-adc for more information");
}

// A token is fetched and checked before the project is returned, so unusable credentials fail
// here. The returned project may still be empty.
Result<std::string> GCEDefaultProject(const Context& ctx, std::string_view scope) {
  auto creds = FindDefaultCredentials(ctx, {std::string(scope)});
  if (!creds) return Fail(Errorf("failed to retrieve default project from GCE metadata server: {}", creds.error()));
  auto token = creds->source->Fetch(ctx);
  if (!token) return Fail(Errorf("failed to retrieve GCP credential token: {}", token.error()));
  if (!token->Valid()) return Failf("failed to validate GCP credentials");
  return creds->project_id;
}

}  // namespace vbq::googleauth
