// Records of the backend contract, field by field as the backend sends them. Decoded answers keep
// unknown keys out, leave missing and null keys at the zero value, and keep optional fields apart
// from empty ones (records_json.cpp has the mapping).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"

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

// Answer of the sign-in code request.
struct OTPRequest {
  std::string RequestID;     // request_id: sent back with the code
  int64_t TTLSeconds = 0;    // ttl_seconds
  std::string DeliveryHint;  // delivery_hint
  std::string DebugOTP;      // debug_otp: the code itself, only from test backends
};

// The account of a token pair.
struct Profile {
  std::string ID;
  std::string Email;
  std::string DeviceID;  // this installation's device when the backend knows it; empty: register it
  std::string AccountMode;
  std::string SubscriptionStatus;
  std::vector<std::string> LinkedMethods;
  bool TelegramLinked = false;
};

// Answer of the sign-in confirmation and of a token renewal.
struct TokenPair {
  std::string AccessToken;
  std::string RefreshToken;  // empty: the current refresh token stays
  int64_t ExpiresIn = 0;     // lifetime of the access token in seconds, from receipt
  Profile User;
};

// Answer of a device registration.
struct Device {
  std::string ID;  // device_id
  std::string Status;
};

// One device of the account.
struct ActiveDevice {
  std::string ID;
  std::string Name;  // device_name
  std::string Platform;
  std::string AppVersion;
  std::string Status;
  base::Time LastSeenAt;
};

// Device seats of a premium account.
struct Seats {
  int64_t AccountSeats = 0;       // max_account_seats
  int64_t SeatsUsed = 0;          // seats_used
  int64_t MobileDevices = 0;      // max_mobile_devices_total
  int64_t MobileDevicesUsed = 0;  // mobile_devices_used
  int64_t ExternalSlots = 0;      // max_external_slots
  int64_t ExternalSlotsUsed = 0;  // external_slots_used
};

struct Entitlement {
  std::string Status;  // "paid_active", "grace_period", ...
  std::string PlanCode;
  std::string AccessPolicy;  // values beginning with "paid" mean paid access
  int64_t DeviceLimit = 0;
  base::Time ValidUntil;
};

// Free-tier quota.
struct FreeAccessState {
  int64_t BaseQuotaBytes = 0;
  int64_t BonusQuotaBytes = 0;
  int64_t UsedBytes = 0;
  int64_t RemainingBytes = 0;
  std::optional<std::string> RewardedSessionID;         // absent when the backend sent null or nothing
  std::optional<std::string> RewardedSessionExpiresAt;  // a date-time text, read by its user
  std::string AccessStatus;
  bool CanStartRewardedSession = false;
  bool CanWatchQuotaAd = false;

  int64_t TotalQuotaBytes() const { return BaseQuotaBytes + BonusQuotaBytes; }
};

// Answer of a usage report.
struct Usage {
  int64_t Used = 0;
  int64_t Limit = 0;  // 0 or less: no limit reported
  std::string ResetDate;
  bool Blocked = false;
};

struct Region {
  std::string ID;
  std::string Name;
  std::string CountryCode;
  bool FreeEnabled = false;
  bool PremiumEnabled = false;
  bool Enabled = false;
};

// Answer of a session allocation.
struct Allocation {
  std::string RegionID;
  std::string Profile;
  std::string ContractVersion;
  std::vector<api::Level> Levels;  // in the order received
  api::RoutingPolicy RoutingPolicy;
  int64_t SpeedLimitBps = 0;
};

// Service policy for this platform.
struct AppPolicy {
  std::vector<std::string> APIHosts;  // further backend base addresses, filtered on receipt
  std::string Notice;
  std::string NoticeLevel;
  int64_t MinSupportedVersionCode = 0;
  bool UpdateRequired = false;
  int64_t LatestVersionCodeWindows = 0;
  std::string UpdateURL;
  bool FreeTierEnabled = false;
};

// A telemetry event; absent optionals and empty texts are left out of the JSON.
struct VPNEvent {
  std::string EventType;  // "connect" or "disconnect"; always written
  std::optional<int64_t> Level;
  std::optional<int64_t> ConnectTimeMs;
  std::string NetworkType;
  std::string Region;
  std::string DisconnectReason;
  std::optional<int64_t> SessionDurationS;  // session_duration_sec
  std::optional<int64_t> BytesUploaded;
  std::optional<int64_t> BytesDownloaded;
  std::string ErrorMessage;
};

}  // namespace vantrel::api
