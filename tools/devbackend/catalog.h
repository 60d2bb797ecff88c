// What the development backend offers: its regions and the transport levels of an allocation.
// Pure data and functions, no sockets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::devbackend {

struct Region {
  std::string id;
  std::string name;
  std::string country_code;
  bool free_enabled = false;
  bool premium_enabled = false;
  bool enabled = false;
};

const std::vector<Region>& Regions();
// The region with this id, or nullptr.
const Region* FindRegion(std::string_view id);
// The region an automatic choice gets.
const Region& DefaultRegion();

// The run's secrets for the exit node and the fields a REALITY level carries.
struct TransportSecrets {
  std::string vless_uuid;
  std::string hysteria2_password;
  std::string obfs_password;
  std::string reality_public_key;  // 32 bytes, unpadded base64url
  std::string reality_short_id;    // hex digits
};

// Made from the strong random source once per run.
TransportSecrets NewTransportSecrets();

// One transport level as the allocation answer carries it (empty texts are left out).
struct TransportLevel {
  int level = 0;
  std::string transport;
  std::string endpoint;
  std::string uuid;
  std::string security;
  std::string network;
  std::string flow;
  std::string sni;
  std::string public_key;
  std::string short_id;
  std::string fingerprint;
  std::string auth_password;
  std::string obfs_type;
  std::string obfs_password;
};

// Level 1 points at `dead_endpoint` (nothing answers there, so a client moves on), levels 2 and 3
// at the exit node. With `requested` not empty, only levels of those transports remain.
std::vector<TransportLevel> BuildLevels(const TransportSecrets& secrets, const std::string& exit_endpoint,
                                        const std::string& dead_endpoint, const std::vector<std::string>& requested);

}  // namespace vantrel::devbackend
