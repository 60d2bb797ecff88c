// What the application core sees of the tunnel engine, so that a test double can stand in for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/result.h"
#include "vpn/config.h"

namespace vantrel::vpn {

// Only reachability matters to a probe: the rest of a longer answer is not read.
inline constexpr int64_t kProbeBodyLimit = 4096;

// What the application core passes to Start and StartBlocking.
struct StartOptions {
  api::Level Level;                  // ignored by StartBlocking
  api::RoutingPolicy RoutingPolicy;  // ignored by StartBlocking
  TunOptions Tun;                    // an empty InterfaceName means DefaultTunOptions
  std::string LogLevel;              // blank means "warn"
  std::string LogPath;               // blank means "stderr"
};

// The engine's cumulative byte totals since the instance started.
struct Traffic {
  int64_t Up = 0;
  int64_t Down = 0;

  bool operator==(const Traffic&) const = default;
};

class Tunnel {
 public:
  virtual ~Tunnel() = default;

  // Starts the tunnel for the level, replacing whatever ran; a failure leaves the engine stopped.
  virtual base::Error Start(const base::Context& ctx, const StartOptions& options) = 0;
  // Starts the traffic quarantine, replacing whatever ran; a failure leaves the engine stopped.
  virtual base::Error StartBlocking(const StartOptions& options) = 0;
  virtual void Stop() = 0;
  // An instance, tunnel or quarantine, is present.
  virtual bool Running() const = 0;
  // An instance is present and it is the quarantine.
  virtual bool Blocking() const = 0;
  // Time since the running tunnel started; zero when stopped or in quarantine.
  virtual base::Duration Uptime() const = 0;
  // The engine's totals; zero without a request when stopped or in quarantine.
  virtual base::Result<vpn::Traffic> Traffic(const base::Context& ctx) const = 0;
  // A client whose requests go through the tunnel's probe proxy, reading at most kProbeBodyLimit
  // bytes of an answer; none when stopped or in quarantine. A timeout of zero or below means the
  // default (8 s).
  virtual std::optional<base::http::Client> ProbeClient(base::Duration timeout) const = 0;
  // The level of the running tunnel; zero otherwise.
  virtual api::Level ActiveLevel() const = 0;
};

}  // namespace vantrel::vpn
