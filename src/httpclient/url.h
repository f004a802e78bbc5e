// URLs of outgoing requests and configured endpoints: one parser (libcurl's,
// which reads every request the transport sends), one normal form and one
// redaction for logs and errors.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vbq::httpclient {

struct URL {
  std::string scheme;  // lower case
  std::string user;
  std::string password;
  std::string host;   // lower case; an IPv6 address in brackets
  std::string port;   // as written; empty when absent
  std::string path;   // "/" when absent
  std::string query;  // without the "?"

  bool has_userinfo() const { return !user.empty() || !password.empty(); }
  // The port, or the scheme's default one (443 for https, 80 otherwise).
  std::string EffectivePort() const;
};

// An absolute URL with any scheme. Scheme and host are case-insensitive
// (RFC 3986, 3.1 and 3.2.2) and come back in lower case.
Result<URL> ParseURL(std::string_view raw);

// raw with its scheme in lower case and everything else as written, so that
// a scheme spelled "HTTPS" reaches the transport as "https".
std::string NormalizeScheme(std::string_view raw);

// The URL as it may appear in logs and errors: without user information,
// which may hold a password. A URL without any is returned as written; one
// that does not parse loses everything before the last "@" of its authority.
std::string RedactedURL(std::string_view raw);

}  // namespace vbq::httpclient
