// JSON Web Tokens signed with RS256, as the OAuth2 JWT bearer grant
// (RFC 7523) uses them, and the helpers the local endpoint verifies them
// with.
//
// Key material and signed assertions are secrets: no error text here
// contains any part of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vbq::googleauth {

std::string Base64UrlEncode(std::string_view data);  // no padding
// Accepts the URL alphabet with or without padding; nullopt when malformed.
std::optional<std::string> Base64UrlDecode(std::string_view text);

// RSASSA-PKCS1-v1_5 with SHA-256. The key is a PEM RSA private key
// (PKCS#8 "PRIVATE KEY" or PKCS#1 "RSA PRIVATE KEY"); encrypted keys are
// refused rather than prompting for a pass phrase.
Result<std::string> SignRS256(std::string_view private_key_pem, std::string_view data);
// Whether signature is valid for data under the PEM public key (SPKI
// "PUBLIC KEY").
Result<bool> VerifyRS256(std::string_view public_key_pem, std::string_view data, std::string_view signature);

struct JwtClaims {
  std::string iss;
  std::string scope;  // space-separated
  std::string aud;
  std::string sub;  // omitted when empty
  int64_t iat = 0;
  int64_t exp = 0;
};

// header.claims.signature, each part base64url-encoded.
Result<std::string> MakeAssertion(const JwtClaims& claims, std::string_view private_key_pem);

}  // namespace vbq::googleauth
