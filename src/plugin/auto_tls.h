// Automatic mutual TLS between host and plugin: a fresh self-signed server
// certificate per process, and client certificates checked against the host's.
#pragma once

#include <string>

#include "base/result.h"

namespace vbq::plugin {

struct ServerCertificate {
  std::string cert_pem;
  std::string key_pem;
  std::string cert_der;
};

// A new ECDSA P-521 key and a self-signed CA certificate for "localhost",
// valid from 30 s ago for 30 years, for server and client authentication.
Result<ServerCertificate> GenerateServerCertificate();

// Whether pem holds at least one parsable certificate.
bool ParsesAsCertificates(const std::string& pem);

// Standard Base64 without padding.
std::string Base64RawStd(std::string_view bytes);

}  // namespace vbq::plugin
