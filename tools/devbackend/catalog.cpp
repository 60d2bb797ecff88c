/*
 * Holds the fixed region list and builds the transport levels of an allocation.
 * NewTransportSecrets draws the random credentials, and BuildLevels copies them into levels
 * through one builder per transport. A builder sets just the fields its transport needs and leaves
 * the others empty.
 */
#include "devbackend/catalog.h"

#include <algorithm>

#include "base/crypto.h"
#include "devnet/net.h"

namespace vantrel::devbackend {
namespace {

constexpr std::string_view kRealitySNI = "www.example.com";

// Unpadded base64url, the form REALITY keys are written in.
std::string Base64URL(std::string_view bytes) {
  // Standard base64 first, then the two letters that differ, then the padding. 32 bytes give 44
  // characters ending in one '=', so 43 remain. For an empty text find_last_not_of gives npos,
  // npos + 1 is 0, and the erase is harmless.
  std::string out = devnet::Base64(bytes);
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  out.erase(out.find_last_not_of('=') + 1);
  return out;
}

TransportLevel VlessReality(int level, const TransportSecrets& secrets, const std::string& endpoint) {
  TransportLevel out;
  out.level = level;
  out.transport = "vless";
  out.endpoint = endpoint;
  out.uuid = secrets.vless_uuid;
  out.security = "reality";
  out.network = "tcp";
  out.flow = "xtls-rprx-vision";
  out.sni = std::string(kRealitySNI);
  out.public_key = secrets.reality_public_key;
  out.short_id = secrets.reality_short_id;
  out.fingerprint = "chrome";
  return out;
}

TransportLevel Hysteria2(int level, const TransportSecrets& secrets, const std::string& endpoint) {
  TransportLevel out;
  out.level = level;
  out.transport = "hysteria2";
  out.endpoint = endpoint;
  out.sni = std::string(kRealitySNI);
  out.auth_password = secrets.hysteria2_password;
  out.obfs_type = "salamander";
  out.obfs_password = secrets.obfs_password;
  return out;
}

}  // namespace

const std::vector<Region>& Regions() {
  // Built on the first call and unchanged afterwards, so pointers from FindRegion stay valid. The
  // order matters: DefaultRegion takes the first entry. The flags are free, premium, enabled,
  // which makes fi-hel the one region closed to free accounts.
  static const std::vector<Region> regions = {
      {"nl-ams", "Нидерланды", "NL", true, true, true},
      {"de-fra", "Германия", "DE", true, true, true},
      {"fi-hel", "Финляндия", "FI", false, true, true},
  };
  return regions;
}

const Region* FindRegion(std::string_view id) {
  for (const Region& region : Regions()) {
    if (region.id == id) return &region;
  }
  return nullptr;
}

const Region& DefaultRegion() { return Regions().front(); }

TransportSecrets NewTransportSecrets() {
  return TransportSecrets{
      .vless_uuid = base::NewUUIDv4(),
      .hysteria2_password = base::HexLower(base::RandomBytes(16)),
      .obfs_password = base::HexLower(base::RandomBytes(16)),
      .reality_public_key = Base64URL(base::RandomBytes(32)),
      .reality_short_id = base::HexLower(base::RandomBytes(4)),
  };
}

std::vector<TransportLevel> BuildLevels(const TransportSecrets& secrets, const std::string& exit_endpoint,
                                        const std::string& dead_endpoint, const std::vector<std::string>& requested) {
  std::vector<TransportLevel> levels = {
      VlessReality(1, secrets, dead_endpoint),
      VlessReality(2, secrets, exit_endpoint),
      Hysteria2(3, secrets, exit_endpoint),
  };
  if (requested.empty()) return levels;
  // Levels keep their numbers when others drop out: {"hysteria2"} leaves a single level numbered
  // 3, {"vless"} leaves 1 and 2. A transport no level has leaves an empty list.
  std::erase_if(levels, [&](const TransportLevel& level) {
    return std::find(requested.begin(), requested.end(), level.transport) == requested.end();
  });
  return levels;
}

}  // namespace vantrel::devbackend
