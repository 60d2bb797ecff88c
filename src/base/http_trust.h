// What every HTTPS request of the process trusts: the system's certificates, read once, and extra
// certificates besides them. Only development builds add extras (the throw-away certificate of a
// local backend); http.cpp hands both to each TLS context it makes.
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
// The system's trusted certificates, read once for the whole process from the places libcurl was
// built to read them: reading the bundle costs tens of milliseconds, which every fresh client (the
// tunnel's probe, the health check) would otherwise pay again. Null when they cannot be read;
// libcurl then reads them for each connection itself and reports what is wrong.
void* SystemStore();
// Gives an OpenSSL SSL_CTX the shared system store (when there is one) and the extra
// certificates; false when that failed.
bool PrepareTrust(void* ssl_ctx);
}  // namespace internal

}  // namespace vantrel::base::http
