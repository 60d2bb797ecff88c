// Configuration documents of the tunnel engine: the tunnel for one level and the traffic
// quarantine that rejects everything. The builders are pure: no sockets, no files, no state.
#pragma once

#include <cstdint>
#include <string>

#include "api/records.h"
#include "base/error.h"
#include "base/result.h"

namespace vantrel::vpn {

// Settings of the virtual adapter the engine creates.
struct TunOptions {
  std::string InterfaceName;
  int MTU = 0;
  std::string Inet4Address;  // with prefix length
  std::string Inet6Address;  // with prefix length
  bool StrictRoute = false;
  bool AutoRoute = false;
  std::string Stack;

  bool operator==(const TunOptions&) const = default;
};

// The one set of adapter settings the client uses. A TunOptions with an empty InterfaceName is
// replaced by it as a whole, here and by the engine.
TunOptions DefaultTunOptions();

// The engine's control API (counters): loopback host:port and its bearer secret.
struct ControlOptions {
  std::string ListenAddr;
  std::string Secret;

  bool operator==(const ControlOptions&) const = default;
};

// The local HTTP proxy inbound used for connectivity probes through the tunnel.
struct ProbeOptions {
  std::string ListenAddr;
  std::string Username;
  std::string Password;

  bool operator==(const ProbeOptions&) const = default;
};

struct ConfigInput {
  api::Level Level;                  // BuildConfig
  api::RoutingPolicy RoutingPolicy;  // BuildConfig
  TunOptions Tun;                    // both; an empty name means DefaultTunOptions
  ControlOptions Control;            // BuildConfig; a blank address means no control API
  ProbeOptions Probe;                // BuildConfig; an unusable address means no probe inbound
  std::string LogLevel;              // both; blank means "warn"
  std::string DirectProcessPath;     // BuildBlockingConfig: the executable the quarantine lets through
  std::string LogPath;               // both; blank means "stderr"
};

// Payload of the error for a level the engine cannot run (err.As<ErrUnsupportedLevel>()).
struct ErrUnsupportedLevel {
  int64_t Level = 0;
  std::string Reason;

  // "vpn: уровень %d не поддерживается: %s"
  std::string text() const;
};

// The error value carrying an ErrUnsupportedLevel payload.
base::Error UnsupportedLevel(int64_t level, std::string reason);

// The tunnel document for the input's level, or the first error met building its proxy outbound.
base::Result<std::string> BuildConfig(const ConfigInput& in);

// The quarantine document: the TUN inbound only, everything rejected except DirectProcessPath.
base::Result<std::string> BuildBlockingConfig(const ConfigInput& in);

// No error when the level's outbound can be built; otherwise exactly the error BuildConfig would
// fail with for it.
base::Error Supported(const api::Level& level);

}  // namespace vantrel::vpn
