// The throw-away certificate of the HTTPS API addresses, made at start with OpenSSL: EC P-256,
// self-signed, for IP 127.0.0.1 and the name localhost.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"

namespace vantrel::devbackend {

inline constexpr std::chrono::hours kCertificateLifetime{24};

struct Certificate {
  std::string cert_pem;
  std::string key_pem;  // never written to disk
};

base::Result<Certificate> MakeCertificate(std::chrono::seconds lifetime = kCertificateLifetime);

}  // namespace vantrel::devbackend
