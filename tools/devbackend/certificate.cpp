/*
 * Makes a fresh EC key and a self-signed certificate for it, and returns both as PEM texts.
 * MakeCertificate fills the X509 object step by step; the signature comes last because it covers
 * the names, dates, key and extensions set before it. OpenSSL objects it owns sit in unique_ptrs,
 * so an early return frees them. Failures it checks for go through OpenSSLError, which turns
 * OpenSSL's error queue into the returned error.
 */
#include "devbackend/certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>

#include "base/crypto.h"
#include "base/error.h"

namespace vantrel::devbackend {
namespace {

// The free function is a template argument, so the deleter holds no data. It has to return void,
// which is why BioPtr uses BIO_free_all: BIO_free returns int and would not fit.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BigPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

base::Error OpenSSLError(std::string_view step) {
  // Takes the oldest queued error; the rest are cleared below so that a later failure does not
  // report them. Code 0 means nothing was queued and leaves the default text.
  const unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return base::Error::New("devbackend: сертификат: " + std::string(step) + ": " + text);
}

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject here. The "hash" key identifier is computed from
  // the subject's public key, so the key must be set before extensions are added.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

base::Result<std::string> ToPEM(const std::function<int(BIO*)>& write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return OpenSSLError("PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own buffer, so the bytes are copied before the BIO is freed.
  return std::string(data, static_cast<size_t>(size));
}

// Serial: 16 random bytes, kept positive.
bool SetRandomSerial(X509* cert) {
  std::string bytes = base::RandomBytes(16);
  // The number is read big-endian, so this is its top byte: 0xFF becomes 0x7F, and DER needs no
  // extra zero byte in front.
  bytes[0] = static_cast<char>(bytes[0] & 0x7F);
  BigPtr serial(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
  return serial && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr;
}

}  // namespace

base::Result<Certificate> MakeCertificate(std::chrono::seconds lifetime) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return OpenSSLError("ключ");
  CertPtr cert(X509_new());
  // Version numbers count from zero: 2 means X.509 v3, the version that has extensions.
  if (!cert || X509_set_version(cert.get(), 2) != 1 || !SetRandomSerial(cert.get())) return OpenSSLError("X509");
  // Valid from one minute ago, so a clock slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(lifetime.count()));
  // A pointer into the certificate, not a copy, so it is not freed here. Using it as the issuer
  // too makes the certificate self-issued.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("devbackend"), -1, -1, 0);
  if (X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1) {
    return OpenSSLError("имя");
  }
  // Self-signed and trusted directly (the client's CA file is this certificate), so it is its own CA.
  if (!AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExtension(cert.get(), NID_subject_key_identifier, "hash") ||
      !AddExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost")) {
    return OpenSSLError("расширения");
  }
  // X509_sign returns the signature's size, not 1, and 0 on failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return OpenSSLError("подпись");
  auto cert_pem = ToPEM([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
  if (!cert_pem.ok()) return cert_pem.error();
  auto key_pem = ToPEM([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!key_pem.ok()) return key_pem.error();
  return Certificate{std::move(*cert_pem), std::move(*key_pem)};
}

}  // namespace vantrel::devbackend
