/*
 * Parses and rewrites URLs through libcurl's URL handle, which a unique_ptr owns and releases with
 * curl_url_cleanup. Parse builds the handle from raw text, and Part copies one component out of it
 * into a std::string. ParseURL lower-cases the scheme and host. NormalizeScheme and RedactedURL
 * edit the raw text itself. RedactedURL first tries to clear the user information through libcurl
 * and falls back to cutting the string.
 */
#include "httpclient/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace vbq::httpclient {
namespace {

struct CurlURLFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlURLPtr = std::unique_ptr<CURLU, CurlURLFree>;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// An absent component and a failed lookup both come back as an empty string; curl_free is called
// either way, since it accepts a null pointer.
std::string Part(CURLU* u, CURLUPart part) {
  char* v = nullptr;
  std::string s;
  if (curl_url_get(u, part, &v, 0) == CURLUE_OK && v != nullptr) s = v;
  curl_free(v);
  return s;
}

Result<CurlURLPtr> Parse(std::string_view raw) {
  CurlURLPtr u(curl_url());
  if (u == nullptr) return Failf("parse URL: out of memory");
  // Schemes libcurl does not speak are still URLs; the transport refuses them.
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, std::string(raw).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Failf("parse URL: {}", curl_url_strerror(rc));
  return u;
}

// Where the authority of "scheme://authority/..." ends; npos without "://".
std::string_view::size_type AuthorityEnd(std::string_view raw, std::string_view::size_type start) {
  auto end = raw.find_first_of("/?#", start);
  return end == std::string_view::npos ? raw.size() : end;
}

}  // namespace

std::string URL::EffectivePort() const {
  if (!port.empty()) return port;
  // Any scheme other than "https" gets "80", even one with a different default; the comparison is
  // exact, so it relies on ParseURL's lower-casing.
  return scheme == "https" ? "443" : "80";
}

Result<URL> ParseURL(std::string_view raw) {
  VBQ_ASSIGN_OR_RETURN(CurlURLPtr u, Parse(raw));
  URL out;
  out.scheme = Lower(Part(u.get(), CURLUPART_SCHEME));
  out.user = Part(u.get(), CURLUPART_USER);
  out.password = Part(u.get(), CURLUPART_PASSWORD);
  out.host = Lower(Part(u.get(), CURLUPART_HOST));
  out.port = Part(u.get(), CURLUPART_PORT);
  out.path = Part(u.get(), CURLUPART_PATH);
  out.query = Part(u.get(), CURLUPART_QUERY);
  return out;
}

std::string NormalizeScheme(std::string_view raw) {
  std::string out(raw);
  const auto sep = out.find("://");
  if (sep == std::string::npos) return out;
  std::transform(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(sep), out.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string RedactedURL(std::string_view raw) {
  const auto sep = raw.find("://");
  if (sep == std::string_view::npos) return std::string(raw);
  const auto start = sep + 3;
  const auto end = AuthorityEnd(raw, start);
  const auto at = raw.substr(start, end - start).rfind('@');
  // Text with no '@' in its authority is returned without being parsed.
  if (at == std::string_view::npos) return std::string(raw);
  if (auto u = Parse(raw); u.ok()) {
    if (curl_url_set(u->get(), CURLUPART_USER, nullptr, 0) == CURLUE_OK &&
        curl_url_set(u->get(), CURLUPART_PASSWORD, nullptr, 0) == CURLUE_OK) {
      std::string text = Part(u->get(), CURLUPART_URL);
      // An empty rebuilt URL falls through to the string cut below.
      if (!text.empty()) return text;
    }
  }
  std::string out(raw.substr(0, start));
  out.append(raw.substr(start + at + 1));
  return out;
}

}  // namespace vbq::httpclient
