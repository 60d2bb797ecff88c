// The backend's answer bodies through every decoder of api/records_json.h. The first byte picks the
// decoder ('A' the first in kDecoders, 'B' the second, ..., 'L' the error envelope; other bytes wrap
// around); the rest is the body.
//
// Properties: a failed decode leaves its record untouched; a body a decoder accepts is a JSON object
// (or null) that a strict parser accepts too; the same document written out by base::json::Marshal
// decodes to the same record; decoded date-times and regions write out and read back the same.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records_json.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "fuzz/properties.h"

namespace {

using namespace vantrel;
using fuzz::IsValidUTF8;
using fuzz::Require;
using base::json::Value;

// Each record as one JSON value, so that two decodes compare with ==.

Value Canonical(const base::Time& time) {
  // The written form reads back as the same instant in the same offset.
  const std::string written = time.FormatRFC3339Nano();
  if (!time.IsZero()) {
    base::Result<base::Time> back = base::ParseRFC3339(written);
    Require(back.ok() && back->Equal(time) && back->OffsetSeconds() == time.OffsetSeconds());
  }
  return written;
}

Value Canonical(const std::optional<bool>& flag) { return flag ? Value(*flag) : Value(); }
Value Canonical(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

Value Canonical(const api::OTPRequest& r) {
  return Value::array({r.RequestID, r.TTLSeconds, r.DeliveryHint, r.DebugOTP});
}

Value Canonical(const api::Profile& p) {
  return Value::array(
      {p.ID, p.Email, p.DeviceID, p.AccountMode, p.SubscriptionStatus, p.LinkedMethods, p.TelegramLinked});
}

Value Canonical(const api::TokenPair& t) {
  return Value::array({t.AccessToken, t.RefreshToken, t.ExpiresIn, Canonical(t.User)});
}

Value Canonical(const api::Device& d) { return Value::array({d.ID, d.Status}); }

Value Canonical(const api::Level& l) {
  return Value::array({l.Level, l.Transport, l.Mode, l.Endpoint, l.UUID, l.Flow, l.Security, l.Network, l.SNI,
                       l.PublicKey, l.ShortID, l.Fingerprint, l.XHTTPPath, l.XHTTPMode, l.AuthPassword, l.ObfsType,
                       l.ObfsPassword});
}

Value Canonical(const api::RoutingPolicy& p) {
  return Value::array({p.PolicyVersion, p.Source, p.Mode, Canonical(p.ClientSideSupported), p.DirectDomainSuffixes,
                       p.DirectIPCIDRs, p.FinalOutbound});
}

Value Canonical(const api::Allocation& a) {
  Value levels = Value::array();
  for (const api::Level& level : a.Levels) levels.push_back(Canonical(level));
  return Value::array({a.RegionID, a.Profile, a.ContractVersion, levels, Canonical(a.RoutingPolicy), a.SpeedLimitBps});
}

Value Canonical(const api::Usage& u) { return Value::array({u.Used, u.Limit, u.ResetDate, u.Blocked}); }

Value Canonical(const api::AppPolicy& p) {
  return Value::array({p.APIHosts, p.Notice, p.NoticeLevel, p.MinSupportedVersionCode, p.UpdateRequired,
                       p.LatestVersionCodeWindows, p.UpdateURL, p.FreeTierEnabled});
}

Value Canonical(const api::Region& r) {
  return Value::array({r.ID, r.Name, r.CountryCode, r.FreeEnabled, r.PremiumEnabled, r.Enabled});
}

Value Canonical(const api::ActiveDevice& d) {
  return Value::array({d.ID, d.Name, d.Platform, d.AppVersion, d.Status, Canonical(d.LastSeenAt)});
}

Value Canonical(const api::FreeAccessState& s) {
  return Value::array({s.BaseQuotaBytes, s.BonusQuotaBytes, s.UsedBytes, s.RemainingBytes,
                       Canonical(s.RewardedSessionID), Canonical(s.RewardedSessionExpiresAt), s.AccessStatus,
                       s.CanStartRewardedSession, s.CanWatchQuotaAd});
}

Value Canonical(const api::Entitlement& e) {
  return Value::array({e.Status, e.PlanCode, e.AccessPolicy, e.DeviceLimit, Canonical(e.ValidUntil)});
}

Value Canonical(const api::Seats& s) {
  return Value::array({s.AccountSeats, s.SeatsUsed, s.MobileDevices, s.MobileDevicesUsed, s.ExternalSlots,
                       s.ExternalSlotsUsed});
}

template <class T>
Value Canonical(const std::vector<T>& list) {
  Value out = Value::array();
  for (const T& item : list) out.push_back(Canonical(item));
  return out;
}

// The decoded record's canonical form, or none when the decoder refused the body.
template <class T>
std::optional<Value> Decode(base::Error (*decode)(std::string_view, T&), std::string_view body) {
  T record{};
  const Value untouched = Canonical(record);
  if (decode(body, record)) {
    Require(Canonical(record) == untouched);
    return std::nullopt;
  }
  return Canonical(record);
}

// The regions are passed on to the screen in their backend form: that form decodes to the same list.
void CheckRegionsWriteOutTheSame(std::string_view body) {
  std::vector<api::Region> regions;
  Require(!api::decodeRegionsEnvelope(body, regions));
  base::json::Ordered envelope = base::json::Ordered::object();
  envelope["regions"] = regions;
  std::vector<api::Region> again;
  Require(!api::decodeRegionsEnvelope(base::json::Marshal(envelope), again));
  Require(Canonical(again) == Canonical(regions));
}

struct Decoder {
  std::optional<Value> (*decode)(std::string_view body);
  void (*check_written_form)(std::string_view body);  // may be null
};

const Decoder kDecoders[] = {
    {[](std::string_view b) { return Decode(api::decodeOTPRequest, b); }, nullptr},
    {[](std::string_view b) { return Decode(api::decodeTokenPair, b); }, nullptr},
    {[](std::string_view b) { return Decode(api::decodeDevice, b); }, nullptr},
    {[](std::string_view b) { return Decode(api::decodeAllocation, b); }, nullptr},
    {[](std::string_view b) { return Decode(api::decodeUsageEnvelope, b); }, nullptr},
    {[](std::string_view b) { return Decode(api::decodeCommerceConfigEnvelope, b); }, nullptr},
    {[](std::string_view b) { return Decode(api::decodeRegionsEnvelope, b); }, CheckRegionsWriteOutTheSame},
    {[](std::string_view b) { return Decode(api::decodeDevicesEnvelope, b); }, nullptr},
    {[](std::string_view b) { return Decode(api::decodeFreeAccessEnvelope, b); }, nullptr},
    {[](std::string_view b) { return Decode(api::decodeEntitlementEnvelope, b); }, nullptr},
    {[](std::string_view b) { return Decode(api::decodePremiumEnvelope, b); }, nullptr},
};
constexpr size_t kPicks = std::size(kDecoders) + 1;  // the last pick is the error envelope

// The document as base::json writes it, when the body parses.
std::optional<std::string> Rewritten(std::string_view body) {
  base::Result<Value> parsed = base::json::Parse(body);
  if (!parsed.ok()) return std::nullopt;
  return base::json::Marshal(*parsed);
}

void CheckDecoder(const Decoder& decoder, std::string_view body) {
  const std::optional<Value> decoded = decoder.decode(body);
  if (!decoded) return;
  base::Result<Value> parsed = base::json::Parse(body);
  Require(parsed.ok() && (parsed->is_object() || parsed->is_null()));
  // Only broken UTF-8 inside strings is forgiven; anything else a strict parser refuses is refused.
  if (IsValidUTF8(body)) Require(Value::accept(body.begin(), body.end()));
  const std::optional<std::string> rewritten = Rewritten(body);
  Require(rewritten.has_value() && decoder.decode(*rewritten) == decoded);
  if (decoder.check_written_form != nullptr) decoder.check_written_form(body);
}

// An error answer: only a JSON object has texts, and the rewritten document has the same ones.
void CheckErrorEnvelope(std::string_view body) {
  const api::ErrorEnvelope envelope = api::decodeErrorEnvelope(body);
  const bool any = !envelope.Error.empty() || !envelope.Code.empty() || !envelope.Message.empty();
  if (any) {
    base::Result<Value> parsed = base::json::Parse(body);
    Require(parsed.ok() && parsed->is_object());
  }
  if (const std::optional<std::string> rewritten = Rewritten(body)) {
    const api::ErrorEnvelope again = api::decodeErrorEnvelope(*rewritten);
    Require(again.Error == envelope.Error && again.Code == envelope.Code && again.Message == envelope.Message);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t pick = static_cast<uint8_t>(data[0] - 'A') % kPicks;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (pick == std::size(kDecoders)) {
    CheckErrorEnvelope(body);
  } else {
    CheckDecoder(kDecoders[pick], body);
  }
  return 0;
}
