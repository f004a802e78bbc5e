// TLS material of the simulated host: its own key and self-signed
// certificate (passed to the plugin in PLUGIN_CLIENT_CERT), and the plugin's
// certificate decoded from the handshake line.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace hostsim {

struct CertPair {
  std::string cert_pem;
  std::string key_pem;
};

// An ECDSA P-256 key and a self-signed certificate for "localhost" that may
// also sign client certificates.
vbq::Result<CertPair> MakeHostCertificate();

// The handshake carries the plugin's certificate as unpadded standard Base64
// of its DER encoding; gRPC wants PEM.
vbq::Result<std::string> HandshakeCertToPem(std::string_view unpadded_base64);

}  // namespace hostsim
