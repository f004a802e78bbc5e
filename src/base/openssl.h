// Owning handles for OpenSSL objects: each frees its object with the
// library's own function when it goes out of scope, on every exit path.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>
#include <string_view>

namespace vbq::ssl {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using X509ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MDCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using SSLCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;

// Memory the library allocated for us (PEM_read_bio's name, header, data).
struct MemFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
template <typename T>
using MemPtr = std::unique_ptr<T, MemFree>;

// A read-only memory BIO over bytes that outlive it.
inline BioPtr MemoryBio(const void* data, size_t size) { return BioPtr(BIO_new_mem_buf(data, static_cast<int>(size))); }

// One PEM block: its type name ("CERTIFICATE", "PRIVATE KEY", ...), its
// headers and its decoded bytes.
struct PEMBlock {
  MemPtr<char> name;
  MemPtr<char> header;
  MemPtr<unsigned char> data;
  long len = 0;
};

// The first PEM block of text; nullopt when there is none. OpenSSL's error
// queue is left empty: a failed read queues reasons nobody else should see.
inline std::optional<PEMBlock> ReadPEM(std::string_view text) {
  BioPtr bio = MemoryBio(text.data(), text.size());
  if (bio == nullptr) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const bool read = PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1;
  PEMBlock block{MemPtr<char>(name), MemPtr<char>(header), MemPtr<unsigned char>(data), len};
  ERR_clear_error();
  if (!read) return std::nullopt;
  return block;
}

}  // namespace vbq::ssl
