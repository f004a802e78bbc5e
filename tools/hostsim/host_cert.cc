/*
 * Produces the TLS material the simulator needs. The first part is a fresh P-256 key with a
 * self-signed certificate, both returned as PEM. The second is the plugin's handshake certificate,
 * converted from unpadded Base64 DER into PEM. Every OpenSSL failure becomes an error carrying a
 * short label and the queued OpenSSL message, built by SslError. Certificates and keys are written
 * to memory BIOs and copied out as strings by BioText.
 */
#include "host_cert.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <vector>

#include "base/openssl.h"
#include "base/result.h"

namespace hostsim {
namespace {

using vbq::ssl::BioPtr;
using vbq::ssl::PKeyPtr;
using vbq::ssl::X509Ptr;

// The message of the newest OpenSSL error, and the queue cleared.
std::string OpenSSLError() {
  // ERR_get_error pops the oldest queued code. Clearing the rest of the queue keeps stale entries
  // from being reported by a later failure. A code of 0 means the queue was empty.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

vbq::Error SslError(std::string_view what) { return vbq::Errorf("{}: {}", what, OpenSSLError()); }

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject, matching its self-signed form, and no
  // configuration database is attached.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // Index -1 appends the extension after any already added.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

vbq::Result<std::string> BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  if (n <= 0) return vbq::Fail(SslError("read PEM"));
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

vbq::Result<CertPair> MakeHostCertificate() {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return vbq::Fail(SslError("generate P-256 key"));

  X509Ptr cert(X509_new());
  if (!cert) return vbq::Fail(SslError("new certificate"));
  X509_set_version(cert.get(), X509_VERSION_3);
  // A random positive serial, as certificate consumers expect.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return vbq::Fail(SslError("serial"));
  // Clearing the top bit keeps the 128-bit value below 2^127.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  if (bn == nullptr || BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) == nullptr) {
    BN_free(bn);
    return vbq::Fail(SslError("serial"));
  }
  BN_free(bn);
  // Valid from a little in the past so clock skew cannot reject it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -30);
  // The certificate lasts 24 hours from now.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Vantora host simulator"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equals subject, so the certificate is self-signed.
  X509_set_issuer_name(cert.get(), name);
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return vbq::Fail(SslError("set public key"));
  // CA:TRUE together with keyCertSign lets this certificate also sign client certificates. The
  // subject alternative name matches the localhost name that Connect checks.
  if (!AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign") ||
      !AddExtension(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth") ||
      !AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost")) {
    return vbq::Fail(SslError("certificate extensions"));
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return vbq::Fail(SslError("sign certificate"));

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  // The key is written as unencrypted PEM, with no cipher or passphrase.
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return vbq::Fail(SslError("encode PEM"));
  }
  auto cert_pem = BioText(cert_bio.get());
  VBQ_RETURN_IF_ERROR(cert_pem);
  auto key_pem = BioText(key_bio.get());
  VBQ_RETURN_IF_ERROR(key_pem);
  return CertPair{std::move(*cert_pem), std::move(*key_pem)};
}

// Only the standard alphabet without '=' passes, so padded or URL-safe input is rejected. A length
// of 1 modulo 4 cannot come from whole bytes; other lengths are padded to a multiple of 4. A
// 3-character input gains one '=': EVP_DecodeBlock reports 3 bytes and the resize keeps 2. A
// 2-character input gains two '=' and keeps 1 byte.
vbq::Result<std::string> HandshakeCertToPem(std::string_view unpadded_base64) {
  if (unpadded_base64.empty()) return vbq::Failf("the handshake line carries no certificate");
  std::string padded(unpadded_base64);
  if (padded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") !=
      std::string::npos) {
    return vbq::Failf("certificate field is not standard Base64");
  }
  if (padded.size() % 4 == 1) return vbq::Failf("certificate field has an impossible Base64 length");
  while (padded.size() % 4 != 0) padded.push_back('=');
  std::vector<unsigned char> der(padded.size() / 4 * 3);
  int n = EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(padded.data()),
                          static_cast<int>(padded.size()));
  if (n < 0) return vbq::Fail(SslError("decode certificate Base64"));
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t pad = padded.size() - unpadded_base64.size();
  der.resize(static_cast<size_t>(n) - pad);

  const unsigned char* p = der.data();
  // d2i_X509 advances p. The decoded bytes must parse as a DER certificate, which is then
  // re-encoded as PEM.
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return vbq::Fail(SslError("parse plugin certificate"));
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) return vbq::Fail(SslError("encode PEM"));
  return BioText(bio.get());
}

}  // namespace hostsim
