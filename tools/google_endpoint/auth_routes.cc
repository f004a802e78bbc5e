// The credential services of the local endpoint.
#include <algorithm>
#include <sstream>

#include "base/json.h"
#include "google_endpoint/server.h"
#include "googleauth/jwt.h"

namespace vbq::google_endpoint {
namespace {

// The grant_type value that sends a token request down the signed-assertion path; it is compared
// exactly against the form field.
constexpr std::string_view kJwtBearer = "urn:ietf:params:oauth:grant-type:jwt-bearer";
// Refresh-token exchanges always receive this scope, and so do metadata tokens when no scopes are
// asked for. generateAccessToken requires the caller to hold it.
constexpr std::string_view kCloudPlatform = "https://www.googleapis.com/auth/cloud-platform";
// Only the project search route accepts this scope as an alternative to the full one.
constexpr std::string_view kCloudPlatformReadOnly = "https://www.googleapis.com/auth/cloud-platform.read-only";

// Writes an OAuth-style error object with the given status. Callers return this void call
// directly, so the handler stops at that point.
void OAuthError(httplib::Response& res, int status, std::string_view error, std::string_view description) {
  json::Json body = {{"error", error}, {"error_description", description}};
  res.status = status;
  res.set_content(body.dump(), "application/json; charset=utf-8");
}

// Success body shared by both token grants and the metadata token; the status stays at the library
// default. expires_in is the configured lifetime passed in, not the time left on t.
void TokenReply(httplib::Response& res, const IssuedToken& t, std::chrono::seconds lifetime) {
  json::Json body = {{"access_token", t.token}, {"expires_in", lifetime.count()}, {"token_type", "Bearer"}};
  res.set_content(body.dump(), "application/json; charset=utf-8");
}

// Splits on sep and drops empty pieces, so "a,,b," gives ["a","b"]. An empty or separator-only
// input gives an empty vector, which the token routes rely on to detect missing scopes.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (!s.empty()) {
    size_t p = s.find(sep);
    std::string_view part = s.substr(0, p);
    if (!part.empty()) out.emplace_back(part);
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return out;
}

// Returns the named form field, first from the parameters the HTTP library parsed, else by
// scanning a URL-encoded body. An absent field yields an empty string, and callers treat that as a
// non-match.
std::string FormValue(const httplib::Request& req, const std::string& name) {
  if (req.has_param(name)) return req.get_param_value(name);
  // Form bodies, in case the server library left them unparsed.
  for (const auto& pair : Split(req.body, '&')) {
    size_t eq = pair.find('=');
    if (eq != std::string::npos && pair.substr(0, eq) == name) {
      std::string v = pair.substr(eq + 1);
      std::string out;
      // Undoes form encoding: '+' becomes a space and percent escapes become single bytes, e.g.
      // "a%2Fb+c" decodes to "a/b c".
      for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '+') {
          out += ' ';
        } else if (v[i] == '%' && i + 2 < v.size()) {
          out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          out += v[i];
        }
      }
      return out;
    }
  }
  return "";
}

// Seconds since the epoch, the same unit as the iat and exp claims it is compared with.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(WallClock::now().time_since_epoch()).count();
}

// RFC 7523: verify the assertion's signature and claims, then issue.
void JwtGrant(Server& server, const httplib::Request& req, httplib::Response& res) {
  // Taken by value, so every check in this request works against one snapshot of the
  // configuration.
  const Config cfg = server.config();
  std::string assertion = FormValue(req, "assertion");
  // A compact JWT has exactly three dot-separated parts. Because Split drops empty pieces, "a..c"
  // counts as two parts and is rejected here.
  auto parts = Split(assertion, '.');
  if (parts.size() != 3) return OAuthError(res, 400, "invalid_request", "Invalid JWT: malformed assertion.");
  auto header = googleauth::Base64UrlDecode(parts[0]);
  auto claims_text = googleauth::Base64UrlDecode(parts[1]);
  auto signature = googleauth::Base64UrlDecode(parts[2]);
  // Any part that is not valid base64url fails as malformed before anything is parsed as JSON.
  if (!header || !claims_text || !signature) {
    return OAuthError(res, 400, "invalid_request", "Invalid JWT: malformed assertion.");
  }
  auto head = json::Parse(*header);
  // Only RS256 is accepted. A missing alg reads as empty and fails here, before any signature
  // work.
  if (!head || !head->is_object() || head->value("alg", "") != "RS256") {
    return OAuthError(res, 400, "invalid_grant", "Invalid JWT: unsupported algorithm.");
  }
  // The signature covers the first two segments exactly as received, joined by a dot. A
  // verification error (empty optional) and a false result both give the same reply.
  auto valid = googleauth::VerifyRS256(cfg.public_key_pem, parts[0] + "." + parts[1], *signature);
  if (!valid || !*valid) return OAuthError(res, 400, "invalid_grant", "Invalid JWT Signature.");
  auto claims = json::Parse(*claims_text);
  if (!claims || !claims->is_object()) return OAuthError(res, 400, "invalid_grant", "Invalid JWT: malformed claims.");
  std::string iss = claims->value("iss", "");
  std::string aud = claims->value("aud", "");
  std::string scope = claims->value("scope", "");
  // A missing or non-integer iat or exp becomes 0, which the time-window check below always
  // rejects.
  int64_t iat = claims->contains("iat") && (*claims)["iat"].is_number_integer() ? (*claims)["iat"].get<int64_t>() : 0;
  int64_t exp = claims->contains("exp") && (*claims)["exp"].is_number_integer() ? (*claims)["exp"].get<int64_t>() : 0;
  // iss must be present. When a service account email is configured, iss must match it exactly;
  // otherwise any issuer is accepted.
  if (iss.empty() || (!cfg.service_account_email.empty() && iss != cfg.service_account_email)) {
    return OAuthError(res, 400, "invalid_grant", "Invalid grant: account not found");
  }
  // The audience must equal this server's own token URL, so assertions made for another endpoint
  // fail.
  if (aud != server.TokenUrl()) return OAuthError(res, 400, "invalid_grant", "Invalid JWT: Failed audience check.");
  int64_t now = NowSeconds();
  // Take now=1000 and iat=990: exp=2000 passes. exp=4600 fails because exp-iat exceeds 3600.
  // iat=1100 fails because it is more than 60 s ahead of now. exp=995 fails because it has already
  // expired.
  if (iat == 0 || exp <= iat || exp - iat > 3600 || iat > now + 60 || exp < now) {
    return OAuthError(res, 400, "invalid_grant",
                      "Invalid JWT: Token must be a short-lived token (60 minutes) and in a reasonable timeframe. "
                      "Check your iat and exp values in the JWT claim.");
  }
  // Scopes are space-separated, and the token is issued to iss for the configured lifetime.
  if (scope.empty()) return OAuthError(res, 400, "invalid_scope", "Empty or missing scope not allowed.");
  IssuedToken t = server.IssueToken(iss, Split(scope, ' '), cfg.token_lifetime);
  TokenReply(res, t, cfg.token_lifetime);
}

void RefreshGrant(Server& server, const httplib::Request& req, httplib::Response& res) {
  const Config cfg = server.config();
  // An empty configured refresh token disables this grant entirely. Otherwise refresh_token,
  // client_id and client_secret must all match exactly, and every mismatch gets the same generic
  // error.
  if (cfg.refresh_token.empty() || FormValue(req, "refresh_token") != cfg.refresh_token ||
      FormValue(req, "client_id") != cfg.client_id || FormValue(req, "client_secret") != cfg.client_secret) {
    return OAuthError(res, 400, "invalid_grant", "Bad Request");
  }
  // The token acts for "user:" plus the client id and always gets only the cloud-platform scope,
  // whatever the request asked for.
  IssuedToken t = server.IssueToken("user:" + cfg.client_id, {std::string(kCloudPlatform)}, cfg.token_lifetime);
  TokenReply(res, t, cfg.token_lifetime);
}

// Metadata routes require the exact header value "Google". Otherwise this writes a 403 plain-text
// reply and returns false, so the caller just returns.
bool MetadataFlavorOk(const httplib::Request& req, httplib::Response& res) {
  if (req.get_header_value("Metadata-Flavor") == "Google") return true;
  res.status = 403;
  res.set_content("Missing required header: Metadata-Flavor", "text/plain");
  return false;
}

// Parses whole seconds like "3600s". It needs at least one digit before the trailing 's' and
// accepts only decimal digits, so "s", "1.5s" and "-1s" all give nullopt. The check before each
// multiply stops once v passes one billion, which keeps v*10 well inside int64.
std::optional<int64_t> DurationSeconds(std::string_view s) {
  if (s.size() < 2 || s.back() != 's') return std::nullopt;
  s.remove_suffix(1);
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9' || v > 1'000'000'000) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Renders one configured project as a search entry. name and etag derive from the project number,
// and displayName falls back to the project id. The parent and both timestamps are the same
// constants for every project.
json::Json ProjectJson(const Project& p) {
  return {{"name", "projects/" + p.number},
          {"parent", "organizations/123456789012"},
          {"projectId", p.project_id},
          {"state", p.state},
          {"displayName", p.display_name.empty() ? p.project_id : p.display_name},
          {"createTime", "2023-05-01T10:20:30.123Z"},
          {"updateTime", "2023-05-02T08:00:00.456Z"},
          {"etag", "W/\"" + p.number + "\""}};
}

}  // namespace

// Handlers hold a plain pointer to server and call config() on every request, rather than
// capturing the configuration when the routes are registered.
void RegisterAuthRoutes(Server& server) {
  Server* s = &server;

  // Dispatches on grant_type. Anything else, including a missing value, gets
  // unsupported_grant_type with the received value echoed back.
  server.Handle("token", "POST", "/token", [s](const httplib::Request& req, httplib::Response& res) {
    std::string grant = FormValue(req, "grant_type");
    if (grant == kJwtBearer) return JwtGrant(*s, req, res);
    if (grant == "refresh_token") return RefreshGrant(*s, req, res);
    OAuthError(res, 400, "unsupported_grant_type", "Invalid grant_type: " + grant);
  });

  // Metadata server: specific paths first (the first matching route wins).
  server.Handle("metadata.token", "GET", "/computeMetadata/v1/instance/service-accounts/default/token",
                [s](const httplib::Request& req, httplib::Response& res) {
                  if (!MetadataFlavorOk(req, res)) return;
                  const Config cfg = s->config();
                  // scopes arrives as a comma-separated query parameter. When it is absent or
                  // empty the token gets cloud-platform, and it is issued to the configured
                  // metadata email.
                  std::vector<std::string> scopes = Split(req.get_param_value("scopes"), ',');
                  if (scopes.empty()) scopes.emplace_back(kCloudPlatform);
                  IssuedToken t = s->IssueToken(cfg.metadata_email, std::move(scopes), cfg.token_lifetime);
                  TokenReply(res, t, cfg.token_lifetime);
                });
  server.Handle("metadata.project", "GET", "/computeMetadata/v1/project/project-id",
                [s](const httplib::Request& req, httplib::Response& res) {
                  if (!MetadataFlavorOk(req, res)) return;
                  res.set_content(s->config().project_id, "application/text");
                });
  server.Handle("metadata.email", "GET", "/computeMetadata/v1/instance/service-accounts/default/email",
                [s](const httplib::Request& req, httplib::Response& res) {
                  if (!MetadataFlavorOk(req, res)) return;
                  res.set_content(s->config().metadata_email, "application/text");
                });
  // Catch-all for the remaining metadata paths, registered after the specific routes because the
  // first match wins. Only the root listing answers 200; every other path gets 404 after the
  // header check.
  server.Handle("metadata", "GET", "/computeMetadata/v1/?.*", [](const httplib::Request& req, httplib::Response& res) {
    if (!MetadataFlavorOk(req, res)) return;
    if (req.path == "/computeMetadata/v1/" || req.path == "/computeMetadata/v1") {
      res.set_content("instance/\nproject/\n", "application/text");
      return;
    }
    res.status = 404;
    res.set_content("Not Found", "text/plain");
  });

  server.Handle("iam.generateAccessToken", "POST", R"(/v1/projects/-/serviceAccounts/([^/]+):generateAccessToken)",
                [s](const httplib::Request& req, httplib::Response& res) {
                  // RequireBearer is handed res; when it returns nothing, this handler writes no
                  // further reply.
                  auto caller = s->RequireBearer(req, res);
                  if (!caller) return;
                  // The calling token must carry the full cloud-platform scope; the read-only
                  // scope is not enough here.
                  if (std::find(caller->scopes.begin(), caller->scopes.end(), kCloudPlatform) == caller->scopes.end()) {
                    return Server::WriteGoogleError(res, 403, "Request had insufficient authentication scopes.",
                                                    "insufficientPermissions");
                  }
                  // The account from the route's capture group; the new token belongs to this
                  // account, not to the caller.
                  std::string target = req.matches[1];
                  auto body = json::Parse(req.body);
                  if (!body || !body->is_object())
                    return Server::WriteGoogleError(res, 400, "Invalid JSON payload.", "badRequest");
                  std::vector<std::string> scopes;
                  // Non-string entries in the scope array are skipped. If nothing remains, the
                  // request is rejected.
                  if (const auto* sc = json::Find(*body, "scope"); sc && sc->is_array()) {
                    for (const auto& v : *sc) {
                      if (v.is_string()) scopes.push_back(v.get<std::string>());
                    }
                  }
                  if (scopes.empty()) return Server::WriteGoogleError(res, 400, "Scope is required.", "badRequest");
                  const Config cfg = s->config();
                  int64_t lifetime = cfg.token_lifetime.count();
                  if (const auto* lt = json::Find(*body, "lifetime"); lt && lt->is_string()) {
                    auto v = DurationSeconds(lt->get<std::string>());
                    // A given lifetime must be whole seconds in 1..43200. It can shorten the
                    // configured lifetime but never lengthen it: with 3600 configured, "600s"
                    // gives 600 and "7200s" still gives 3600.
                    if (!v || *v <= 0 || *v > 43200) {
                      return Server::WriteGoogleError(res, 400, "The lifetime is invalid.", "badRequest");
                    }
                    lifetime = std::min(lifetime, *v);
                  }
                  IssuedToken t = s->IssueToken(target, std::move(scopes), std::chrono::seconds(lifetime));
                  // expireTime comes from the issued token's own expiry, not recomputed from
                  // lifetime.
                  json::Json reply = {{"accessToken", t.token}, {"expireTime", FormatRFC3339(t.expiry)}};
                  res.set_content(reply.dump(), "application/json; charset=UTF-8");
                });

  server.Handle("crm.projects.search", "GET", "/v3/projects:search",
                [s](const httplib::Request& req, httplib::Response& res) {
                  auto caller = s->RequireBearer(req, res);
                  if (!caller) return;
                  // The scopes Google's API definition lists for this method.
                  const auto& sc = caller->scopes;
                  // Either cloud-platform or its read-only variant satisfies this route.
                  if (std::find(sc.begin(), sc.end(), kCloudPlatform) == sc.end() &&
                      std::find(sc.begin(), sc.end(), kCloudPlatformReadOnly) == sc.end()) {
                    return Server::WriteGoogleError(res, 403, "Request had insufficient authentication scopes.",
                                                    "insufficientPermissions");
                  }
                  const Config cfg = s->config();
                  // A pageSize that stoi cannot parse gets 400. Zero or a negative value falls
                  // back to the configured default.
                  int page_size = cfg.default_page_size;
                  if (req.has_param("pageSize")) {
                    try {
                      page_size = std::stoi(req.get_param_value("pageSize"));
                    } catch (...) {
                      return Server::WriteGoogleError(res, 400, "Invalid pageSize.", "badRequest");
                    }
                    if (page_size <= 0) page_size = cfg.default_page_size;
                  }
                  size_t offset = 0;
                  // The page token is base64url of "offset:N". A bad encoding, a wrong prefix or
                  // an unparsable number gives 400. An offset past the end yields an empty page
                  // with no next token.
                  if (std::string token = req.get_param_value("pageToken"); !token.empty()) {
                    auto decoded = googleauth::Base64UrlDecode(token);
                    if (!decoded || !decoded->starts_with("offset:")) {
                      return Server::WriteGoogleError(res, 400, "Invalid page token.", "badRequest");
                    }
                    try {
                      offset = std::stoul(decoded->substr(7));
                    } catch (...) {
                      return Server::WriteGoogleError(res, 400, "Invalid page token.", "badRequest");
                    }
                  }
                  json::Json reply = json::Json::object();
                  json::Json list = json::Json::array();
                  // With 5 projects, page size 2 and offset 2: end=4, so projects 2 and 3 are
                  // listed and the token encodes offset 4. The next page lists project 4 and
                  // carries no token.
                  size_t end = std::min(cfg.projects.size(), offset + static_cast<size_t>(page_size));
                  for (size_t i = offset; i < end; ++i) list.push_back(ProjectJson(cfg.projects[i]));
                  // The projects member is omitted on an empty page, and nextPageToken appears
                  // only while projects remain.
                  if (!list.empty()) reply["projects"] = std::move(list);
                  if (end < cfg.projects.size()) {
                    reply["nextPageToken"] = googleauth::Base64UrlEncode("offset:" + std::to_string(end));
                  }
                  res.set_content(reply.dump(), "application/json; charset=UTF-8");
                });
}

}  // namespace vbq::google_endpoint
