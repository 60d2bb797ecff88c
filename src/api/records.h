// Records of the backend contract, field by field as the backend sends them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::api {

// One transport variant of an allocation; the engine configuration is built from it.
struct Level {
  int64_t Level = 0;        // order of preference, lower first
  std::string Transport;    // "vless" (also when empty) or "hysteria2"
  std::string Mode;
  std::string Endpoint;     // "host:port"
  std::string UUID;
  std::string Flow;
  std::string Security;     // "reality" or TLS
  std::string Network;      // "", "tcp", "ws" or "xhttp"
  std::string SNI;
  std::string PublicKey;
  std::string ShortID;
  std::string Fingerprint;
  std::string XHTTPPath;
  std::string XHTTPMode;
  std::string AuthPassword;
  std::string ObfsType;
  std::string ObfsPassword;
};

// Split-routing policy of an allocation.
struct RoutingPolicy {
  std::string PolicyVersion;
  std::string Source;
  std::string Mode;
  std::optional<bool> ClientSideSupported;  // absent when the backend did not say
  std::vector<std::string> DirectDomainSuffixes;
  std::vector<std::string> DirectIPCIDRs;
  std::string FinalOutbound;
};

}  // namespace vantrel::api
