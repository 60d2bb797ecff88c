// Extra certificates that every HTTPS request of the process trusts besides the system's store.
// Only development builds add any (the throw-away certificate of a local backend); http.cpp hands
// them to each TLS context it makes.
#pragma once

#include <string>

#include "base/error.h"

namespace vantrel::base::http {

// Reads every certificate of a PEM file and trusts it from now on; fails when the file cannot be
// read or holds no certificate. Call at start, before the first request.
Error TrustExtraCertificates(const std::string& pem_file);

namespace internal {
// Whether TrustExtraCertificates added anything.
bool HaveExtraCertificates();
// Adds the extra certificates to an OpenSSL SSL_CTX; false when that failed.
bool AddExtraCertificates(void* ssl_ctx);
}  // namespace internal

}  // namespace vantrel::base::http
