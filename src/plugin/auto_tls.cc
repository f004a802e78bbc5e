/*
 * Generates a fresh self-signed P-521 certificate and key with OpenSSL and returns them as PEM
 * text plus the certificate's DER bytes. It also offers two small helpers: a check that PEM text
 * holds a certificate, and unpadded Base64. GenerateServerCertificate fills the certificate in a
 * fixed order: key, version, serial, validity, subject and issuer, extensions, and last the
 * signature, because the signature covers every field before it. Each OpenSSL object is held in a
 * pointer wrapper, and any failed step returns an Error that names the step.
 */
#include "plugin/auto_tls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "base/openssl.h"
#include "base/result.h"

namespace vbq::plugin {

namespace {

using ssl::BioPtr;
using ssl::PKeyPtr;
using ssl::X509Ptr;
using BnPtr = ssl::BignumPtr;
using ExtPtr = ssl::X509ExtensionPtr;

// Copies the current contents of a memory BIO. BIO_get_mem_data only points data into the BIO's
// own buffer, so the string must be built while the BIO is alive. A zero or negative length gives
// an empty string.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Builds one X.509v3 extension from config-style text such as "critical,CA:TRUE", with the
// certificate as both issuer and subject as a self-signed one needs, and appends it at the end
// (-1). A failure names the extension by its short name.
Error AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return Errorf("adding certificate extension {}", OBJ_nid2sn(nid));
  return {};
}

}  // namespace

Result<ServerCertificate> GenerateServerCertificate() {
  // EVP_EC_gen returns null on failure, for example when the curve is unavailable.
  PKeyPtr key(EVP_EC_gen("P-521"));
  if (!key) return Fail(Error::New("generating the P-521 key"));

  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return Fail(Error::New("creating the certificate"));

  // Serial number: random, below 2^128.
  BnPtr serial(BN_new());
  // The 128-bit random value may have leading zero bits, since the top bit is not forced. It is
  // written straight into the certificate's own serial number field.
  if (!serial || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return Fail(Error::New("creating the serial number"));
  }

  // X509_gmtime_adj sets each time to now plus an offset in seconds. notBefore becomes now − 30 s,
  // which tolerates a peer clock up to 30 s behind. notAfter becomes now − 30 s + 946,080,000 s
  // (30 × 365 days, leap days ignored), so the span is exactly kValidity.
  constexpr long kBackdate = 30;
  constexpr long kValidity = 30L * 365 * 24 * 3600;
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kBackdate) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidity - kBackdate) == nullptr) {
    return Fail(Error::New("setting the validity period"));
  }

  // The subject gets CN=localhost and is then copied as the issuer, which makes the certificate
  // self-issued. The length -1 lets OpenSSL measure the string, and loc -1 appends the entry.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1) {
    return Fail(Error::New("setting the certificate names"));
  }

  // Each pair is a NID with its config text. The first extension that fails ends generation.
  for (auto [nid, value] :
       {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
        std::pair{NID_key_usage, "critical,digitalSignature,keyEncipherment,keyAgreement,keyCertSign"},
        std::pair{NID_ext_key_usage, "serverAuth,clientAuth"}, std::pair{NID_subject_alt_name, "DNS:localhost"}}) {
    VBQ_RETURN_IF_ERROR(AddExtension(cert.get(), nid, value));
  }

  // X509_sign returns the signature's size, or 0 on failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha512()) == 0) return Fail(Error::New("signing the certificate"));

  ServerCertificate out;
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  // With no cipher given, the private key is written as unencrypted PEM.
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(Error::New("encoding the certificate"));
  }
  out.cert_pem = BioText(cert_bio.get());
  out.key_pem = BioText(key_bio.get());

  // The first i2d_X509 call, with a null output, only measures. The second writes into the buffer
  // and advances p past the bytes it wrote.
  int der_len = i2d_X509(cert.get(), nullptr);
  if (der_len <= 0) return Fail(Error::New("encoding the certificate as DER"));
  out.cert_der.resize(static_cast<size_t>(der_len));
  auto* p = reinterpret_cast<unsigned char*>(out.cert_der.data());
  i2d_X509(cert.get(), &p);
  return out;
}

// PEM_read_bio_X509 decodes the first certificate block it finds. The result is false when there
// is none or when that block fails to decode.
bool ParsesAsCertificates(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return false;
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  return cert != nullptr;
}

// EVP_EncodeBlock writes 4 characters per 3-byte group plus a NUL, hence the +1. For 5 bytes it
// reserves 4*((5+2)/3)+1 = 9, returns n = 8 with one '=', and the trim leaves 7 characters.
std::string Base64RawStd(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

}  // namespace vbq::plugin
