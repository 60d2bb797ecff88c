/*
 * Collects trusted certificates and puts them into OpenSSL contexts. Extras parsed from PEM files
 * gather in one process-wide list guarded by a mutex, while the system's certificates go into a
 * single store built on first use. PrepareTrust joins the two: it installs the shared store in the
 * context, then adds the extras to whichever store the context holds.
 */
#include "base/http_trust.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <vector>

#include "base/files.h"

namespace vantrel::base::http {
namespace {

struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

std::mutex extras_mu;
std::vector<std::unique_ptr<X509, X509Deleter>> extras;  // guarded by extras_mu

}  // namespace

Error TrustExtraCertificates(const std::string& pem_file) {
  Result<std::string> pem = ReadFile(pem_file);
  if (!pem.ok()) return Error::Errorf("http: не удалось прочитать сертификаты %s: %w", {pem_file, pem.error()});
  // The BIO reads straight from pem's memory without copying it, so pem has to outlive bio;
  // declaring it first ensures that.
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  if (!bio) return Error::New("http: нет памяти для сертификатов");
  // Collected aside first, so a file without a certificate leaves extras as it was and the lock
  // covers only the move.
  std::vector<std::unique_ptr<X509, X509Deleter>> read;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) read.emplace_back(cert);
  if (read.empty()) return Error::Errorf("http: в %s нет сертификата", {pem_file});
  std::lock_guard lock(extras_mu);
  for (auto& cert : read) extras.push_back(std::move(cert));
  return {};
}

namespace internal {

bool HaveExtraCertificates() {
  std::lock_guard lock(extras_mu);
  return !extras.empty();
}

void* SystemStore() {
  // Built once even when threads race here. A null result is kept as well, so a failed load isn't
  // tried again.
  static X509_STORE* const store = []() -> X509_STORE* {
    const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
    if (curl->cainfo == nullptr && curl->capath == nullptr) return nullptr;
    X509_STORE* built = X509_STORE_new();
    if (built == nullptr) return nullptr;
    // A location libcurl doesn't name is skipped, but one it names must load, or the whole store
    // is dropped.
    const bool read = (curl->cainfo == nullptr || X509_STORE_load_file(built, curl->cainfo) == 1) &&
                      (curl->capath == nullptr || X509_STORE_load_path(built, curl->capath) == 1);
    if (!read) {
      X509_STORE_free(built);
      // Errors left in this thread's OpenSSL queue could be mistaken for the failure of a later
      // TLS call.
      ERR_clear_error();
      return nullptr;
    }
    // As libcurl sets up its own stores: an intermediate certificate in the store is trusted too.
    X509_STORE_set_flags(built, X509_V_FLAG_PARTIAL_CHAIN);
    return built;
  }();
  return store;
}

bool PrepareTrust(void* ssl_ctx) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // set1 takes a reference of its own, so freeing the context doesn't free the shared store. The
  // extras below then land in that shared store, and later calls find them already present.
  if (auto* shared = static_cast<X509_STORE*>(SystemStore()); shared != nullptr) SSL_CTX_set1_cert_store(ctx, shared);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (store == nullptr) return false;
  std::lock_guard lock(extras_mu);
  // X509_STORE_add_cert takes its own reference; a certificate already present is not an error.
  for (const auto& cert : extras) {
    if (X509_STORE_add_cert(store, cert.get()) != 1) return false;
  }
  return true;
}

}  // namespace internal
}  // namespace vantrel::base::http
