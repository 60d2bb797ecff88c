// The published record: what the screen and the tray render, computed afresh from App's fields on
// every request. Its JSON form (records_json.h) always carries every key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::app {

// The connection status. Published as its name ("signed_out", "idle", …).
enum class Status { kSignedOut, kIdle, kConnecting, kConnected, kDisconnecting };

std::string_view StatusName(Status status);
// The status of a published name; none for a word that is not one.
std::optional<Status> ParseStatus(std::string_view name);

// Machine codes of the last failure or situation, published as "error_code". A failed connection
// attempt may also publish any backend code as it is.
namespace code {
inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kTunnelUnsupported = "tunnel_unsupported";
inline constexpr std::string_view kElevationRequired = "elevation_required";
inline constexpr std::string_view kUpdateRequired = "update_required";
inline constexpr std::string_view kFreeTierDisabled = "free_tier_disabled";
inline constexpr std::string_view kTransportNotSupported = "transport_not_supported";
inline constexpr std::string_view kRegionSwitch = "region_switch";
inline constexpr std::string_view kReconnecting = "reconnecting";
inline constexpr std::string_view kTunnelLost = "tunnel_lost";
inline constexpr std::string_view kFreeQuotaExhausted = "free_quota_exhausted";
inline constexpr std::string_view kStoreWriteFailed = "store_write_failed";
inline constexpr std::string_view kZapretFailed = "zapret_failed";
}  // namespace code

// One bypass strategy as the screen lists it.
struct ZapretStrategy {
  std::string ID;
  std::string Title;
  bool Recommended = false;

  bool operator==(const ZapretStrategy&) const = default;
};

// The bypass part of the published record; all zero without a bypass controller.
struct ZapretState {
  bool Available = false;         // a release is installed
  bool Running = false;
  std::string Version;            // installed version
  std::string Latest;             // latest known release
  bool UpdateAvailable = false;
  bool InstallAvailable = false;
  bool Updating = false;
  double UpdateProgress = 0;      // 0 … 1, or -1 while the download size is unknown
  std::string Strategy;           // the strategy in effect
  // Absent in State() (published as null); a list, possibly empty, in StateWithZapret().
  std::optional<std::vector<ZapretStrategy>> Strategies;
  std::string Notes;

  bool operator==(const ZapretState&) const = default;
};

struct State {
  app::Status Status = app::Status::kSignedOut;
  std::string Email;
  bool Premium = false;
  std::string RegionID;
  int64_t Level = 0;
  std::string Transport;
  int64_t UptimeSecs = 0;
  int64_t SessionUp = 0;
  int64_t SessionDown = 0;
  int64_t QuotaTotal = 0;
  int64_t QuotaUsed = 0;
  int64_t QuotaLeft = 0;
  std::string Message;
  std::string Details;
  std::string ErrorCode;
  bool AutoRegion = false;
  std::string APIHost;
  bool Elevated = false;
  bool ForeignProfile = false;
  std::string AppVersion;
  int64_t DeviceLimit = 0;
  int64_t DevicesUsed = 0;
  std::string AccessStatus;
  std::string TransportChoice;
  bool Reconnecting = false;
  bool BlockOnDrop = false;
  std::string Notice;
  std::string NoticeLevel;
  bool UpdateRequired = false;
  bool UpdateAvailable = false;
  std::string UpdateURL;
  bool Autostart = false;
  int64_t SpeedUp = 0;
  int64_t SpeedDown = 0;
  std::string Mode;
  ZapretState Zapret;
  std::string PremiumUntil;  // RFC 3339 to the whole second with the received offset, or ""

  bool operator==(const State&) const = default;
};

}  // namespace vantrel::app
