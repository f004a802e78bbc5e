/*
 * Builds and checks RS256 JSON Web Tokens. Base64UrlEncode and Base64UrlDecode implement the
 * unpadded URL-safe alphabet in kAlphabet. SignRS256 and VerifyRS256 load a PEM key through
 * LoadKey, then run SHA-256 digest signing or verification through OpenSSL's EVP interface.
 * MakeAssertion serialises the claims, encodes the header and the claims, signs their dot-joined
 * form and appends the encoded signature. Failures carry fixed text with no key material, and
 * OpenSSL's error queue is cleared after each key load and each failed signing or verification
 * step.
 */
#include "googleauth/jwt.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <memory>

#include "base/json.h"
#include "base/openssl.h"
#include "base/result.h"

namespace vbq::googleauth {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using PkeyPtr = ssl::PKeyPtr;

// Never prompt: an encrypted key simply fails to load.
int NoPassphrase(char*, int, int, void*) { return 0; }

Result<PkeyPtr> LoadKey(std::string_view pem, bool is_private) {
  ssl::BioPtr bio = ssl::MemoryBio(pem.data(), pem.size());
  if (!bio) return Failf("could not allocate a key buffer");
  // Both readers take NoPassphrase, so an encrypted PEM yields nullptr instead of a prompt.
  EVP_PKEY* key = is_private ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr)
                             : PEM_read_bio_PUBKEY(bio.get(), nullptr, NoPassphrase, nullptr);
  // OpenSSL's queued messages name only routines and reasons, but none of
  // them is needed: drop them so no later caller prints them by accident.
  ERR_clear_error();
  if (key == nullptr) {
    return Failf("could not parse the {} key: not a PEM RSA {} key", is_private ? "private" : "public",
                 is_private ? "private" : "public");
  }
  // Ownership is taken before the RSA check, so a key of another type is also freed on that
  // return.
  PkeyPtr owned(key);
  if (!EVP_PKEY_is_a(key, "RSA")) return Failf("the {} key is not an RSA key", is_private ? "private" : "public");
  return owned;
}

}  // namespace

std::string Base64UrlEncode(std::string_view data) {
  std::string out;
  // Reserves the padded length as an upper bound. The output is 4 characters per full 3-byte
  // group, plus 2 or 3 characters for a 1- or 2-byte tail; for example, "M" (0x4D) becomes "TQ".
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    // Packs three bytes into 24 bits and emits four 6-bit indexes, starting from the high end.
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives 8 bits, enough for two characters. Two leftover bytes give 16 bits and
  // three characters. No '=' padding is added.
  if (data.size() - i == 1) {
    uint32_t v = byte(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
  } else if (data.size() - i == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One character carries only 6 bits, too few for a byte, so a remainder of 1 is never valid.
  // Remainders of 2 and 3 decode to 1 and 2 bytes.
  if (text.size() % 4 == 1) return std::nullopt;
  std::array<int, 256> rev;
  rev.fill(-1);
  // The reverse table is rebuilt on each call. Any byte outside the alphabet maps to -1 and
  // rejects the text, including the '+' and '/' of standard base64 and any '=' left inside.
  for (int k = 0; k < 64; ++k) rev[static_cast<unsigned char>(kAlphabet[k])] = k;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = rev[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Each character appends 6 bits, and once 8 or more are held, the top 8 form a byte. For "TQ":
    // T=19 gives 6 bits, Q=16 makes acc 1232 with 12 bits, and 1232 >> 4 emits 77, 'M'. Bits
    // shifted past the top of acc are never read, and fewer than 8 bits left at the end are
    // dropped.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  return out;
}

Result<std::string> SignRS256(std::string_view private_key_pem, std::string_view data) {
  VBQ_ASSIGN_OR_RETURN(auto key, LoadKey(private_key_pem, true));
  ssl::MDCtxPtr md(EVP_MD_CTX_new());
  size_t len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    ERR_clear_error();
    return Failf("could not sign with the private key");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    ERR_clear_error();
    return Failf("could not sign with the private key");
  }
  // The second call writes the actual length back into len, which may be smaller than the first.
  sig.resize(len);
  return sig;
}

Result<bool> VerifyRS256(std::string_view public_key_pem, std::string_view data, std::string_view signature) {
  VBQ_ASSIGN_OR_RETURN(auto key, LoadKey(public_key_pem, false));
  ssl::MDCtxPtr md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    ERR_clear_error();
    return Failf("could not verify with the public key");
  }
  // A signature that does not match, or is malformed, gives false rather than an error. Only a key
  // that fails to load or a context that cannot be set up is an error.
  int rc = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size());
  ERR_clear_error();
  return rc == 1;
}

Result<std::string> MakeAssertion(const JwtClaims& claims, std::string_view private_key_pem) {
  json::Json c = json::Json::object();
  c["iss"] = claims.iss;
  c["scope"] = claims.scope;
  c["aud"] = claims.aud;
  // iat and exp are copied as given; no clock is read here, so the caller sets both.
  c["iat"] = claims.iat;
  c["exp"] = claims.exp;
  if (!claims.sub.empty()) c["sub"] = claims.sub;
  VBQ_ASSIGN_OR_RETURN(auto body, json::Dump(c));
  // The header is a fixed literal rather than serialised JSON, so its bytes are the same on every
  // call. The signature covers the encoded header, a '.', and the encoded claims.
  std::string signing_input = Base64UrlEncode(R"({"alg":"RS256","typ":"JWT"})") + "." + Base64UrlEncode(body);
  VBQ_ASSIGN_OR_RETURN(auto sig, SignRS256(private_key_pem, signing_input));
  return signing_input + "." + Base64UrlEncode(sig);
}

}  // namespace vbq::googleauth
