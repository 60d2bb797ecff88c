/*
 * Converts between the backend's JSON and the records, and writes and reads back the stored
 * tokens. Decoding starts in a decode function, which parses the body, optionally steps through an
 * envelope key and hands the value to a read function for the record; nested records and lists are
 * read by further functions of the same shape. An error travels back up as a returned value and
 * gains the position of a failed list element on the way. Requests take one of two routes: MapBody
 * gathers encoded fragments key by key, while events and tokens are built as objects that keep
 * their key order.
 */
#include "api/records_json.h"

#include <optional>
#include <utility>

#include "api/tokens.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"

namespace vantrel::api {
namespace {

using base::Error;
using base::json::Ordered;
using base::json::Reader;
using base::json::Value;

// Payload of a list element that did not decode.
struct ElementError {
  // Counted from zero, as in the message, so code can find the failing element without parsing
  // text.
  size_t index = 0;
};

// Removes one leading "json: " so that a message wrapped at several levels shows it once, at the
// front. The result is a view into the argument and is valid only as long as that text.
std::string_view WithoutJSONPrefix(std::string_view text) {
  if (text.starts_with("json: ")) text.remove_prefix(6);
  return text;
}

// Only called for a present, non-null key: null and absence both leave the optional empty.
Error readOptionalString(const Value& value, std::optional<std::string>& out) {
  // The type is checked before the value is taken out, so a number or an object becomes an error
  // with the found type in it, and the optional stays as it was.
  if (!value.is_string()) {
    return Error::New(base::Format("json: ожидается строка, а не %s", {base::json::TypeName(value)}));
  }
  out = value.get<std::string>();
  return {};
}

// Reads the elements in order and stops at the first that fails. The list is gathered in a local
// vector, so the target is replaced as a whole or not at all. A bad second element is reported as
// "json: элемент 1: ...", because positions count from zero.
template <class T, class Read>
Error readList(const Value& value, std::vector<T>& out, Read read) {
  if (!value.is_array()) return Error::New(base::Format("json: ожидается массив, а не %s", {base::json::TypeName(value)}));
  std::vector<T> items;
  items.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    // A fresh item for each pass: a key missing from one element must give the zero value, not
    // what the previous element held.
    T item{};
    if (Error err = read(value[i], item)) {
      // The prefix is taken off the inner message because the new text starts with its own. The
      // element's error is passed along as well, not just its words.
      return Error::WithPayload(base::Format("json: элемент %d: %s", {i, WithoutJSONPrefix(err.text())}),
                                ElementError{i}, err);
    }
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

Error readProfile(const Value& value, Profile& out) {
  return Reader(value)
      .Field("id", out.ID)
      .Field("email", out.Email)
      .Field("device_id", out.DeviceID)
      .Field("account_mode", out.AccountMode)
      .Field("subscription_status", out.SubscriptionStatus)
      .Field("linked_methods", out.LinkedMethods)
      .Field("telegram_linked", out.TelegramLinked)
      .error();
}

// Values are copied as sent; an unknown transport or security text is no error here, so whoever
// builds the configuration has to deal with it.
Error readLevel(const Value& value, Level& out) {
  return Reader(value)
      .Field("level", out.Level)
      .Field("transport", out.Transport)
      .Field("mode", out.Mode)
      .Field("endpoint", out.Endpoint)
      .Field("uuid", out.UUID)
      .Field("flow", out.Flow)
      .Field("security", out.Security)
      .Field("network", out.Network)
      .Field("sni", out.SNI)
      .Field("public_key", out.PublicKey)
      .Field("short_id", out.ShortID)
      .Field("fingerprint", out.Fingerprint)
      .Field("xhttp_path", out.XHTTPPath)
      .Field("xhttp_mode", out.XHTTPMode)
      .Field("auth_password", out.AuthPassword)
      .Field("obfs_type", out.ObfsType)
      .Field("obfs_password", out.ObfsPassword)
      .error();
}

// An absent client_side_supported leaves the optional empty, which callers can tell apart from an
// explicit false.
Error readRoutingPolicy(const Value& value, RoutingPolicy& out) {
  return Reader(value)
      .Field("policy_version", out.PolicyVersion)
      .Field("source", out.Source)
      .Field("mode", out.Mode)
      .Field("client_side_supported", out.ClientSideSupported)
      .Field("direct_domain_suffixes", out.DirectDomainSuffixes)
      .Field("direct_ip_cidrs", out.DirectIPCIDRs)
      .Field("final_outbound", out.FinalOutbound)
      .error();
}

// The levels go through a lambda because readList is a template and can't be passed by name alone.
// They stay in the order received and are not sorted by their level number.
Error readAllocation(const Value& value, Allocation& out) {
  return Reader(value)
      .Field("region_id", out.RegionID)
      .Field("profile", out.Profile)
      .Field("contract_version", out.ContractVersion)
      .Field("levels", out.Levels, [](const Value& list, std::vector<Level>& levels) { return readList(list, levels, readLevel); })
      .Field("routing_policy", out.RoutingPolicy, readRoutingPolicy)
      .Field("speed_limit_bps", out.SpeedLimitBps)
      .error();
}

Error readRegion(const Value& value, Region& out) {
  return Reader(value)
      .Field("id", out.ID)
      .Field("name", out.Name)
      .Field("country_code", out.CountryCode)
      .Field("free_enabled", out.FreeEnabled)
      .Field("premium_enabled", out.PremiumEnabled)
      .Field("enabled", out.Enabled)
      .error();
}

// A last_seen_at that is present but not a date-time is an error, which through readList fails the
// whole device list. A missing one leaves the zero time.
Error readActiveDevice(const Value& value, ActiveDevice& out) {
  return Reader(value)
      .Field("id", out.ID)
      .Field("device_name", out.Name)
      .Field("platform", out.Platform)
      .Field("app_version", out.AppVersion)
      .Field("status", out.Status)
      .Field("last_seen_at", out.LastSeenAt)
      .error();
}

// The hosts are taken over unfiltered; Client::Policy narrows them down afterwards, so other users
// of this record must not take the decoder's output for a filtered list.
Error readAppPolicy(const Value& value, AppPolicy& out) {
  return Reader(value)
      .Field("api_hosts", out.APIHosts)
      .Field("notice", out.Notice)
      .Field("notice_level", out.NoticeLevel)
      .Field("min_supported_version_code", out.MinSupportedVersionCode)
      .Field("update_required", out.UpdateRequired)
      .Field("latest_version_code_windows", out.LatestVersionCodeWindows)
      .Field("update_url", out.UpdateURL)
      .Field("free_tier_enabled", out.FreeTierEnabled)
      .error();
}

// The remaining bytes are the backend's own figure and are not compared with the quotas and the
// used bytes. The session expiry stays text, so an odd date there does not fail the record as
// valid_until does in readEntitlement.
Error readFreeAccessState(const Value& value, FreeAccessState& out) {
  return Reader(value)
      .Field("base_quota_bytes", out.BaseQuotaBytes)
      .Field("bonus_quota_bytes", out.BonusQuotaBytes)
      .Field("used_bytes", out.UsedBytes)
      .Field("remaining_bytes", out.RemainingBytes)
      .Field("rewarded_session_id", out.RewardedSessionID, readOptionalString)
      .Field("rewarded_session_expires_at", out.RewardedSessionExpiresAt, readOptionalString)
      .Field("access_status", out.AccessStatus)
      .Field("can_start_rewarded_session", out.CanStartRewardedSession)
      .Field("can_watch_quota_ad", out.CanWatchQuotaAd)
      .error();
}

Error readEntitlement(const Value& value, Entitlement& out) {
  return Reader(value)
      .Field("status", out.Status)
      .Field("plan_code", out.PlanCode)
      .Field("access_policy", out.AccessPolicy)
      .Field("device_limit", out.DeviceLimit)
      .Field("valid_until", out.ValidUntil)
      .error();
}

// The keys starting with "max_" are limits and the others are counts in use. Their names differ
// from the fields, so the pairs are easy to swap by mistake.
Error readSeats(const Value& value, Seats& out) {
  return Reader(value)
      .Field("max_account_seats", out.AccountSeats)
      .Field("seats_used", out.SeatsUsed)
      .Field("max_mobile_devices_total", out.MobileDevices)
      .Field("mobile_devices_used", out.MobileDevicesUsed)
      .Field("max_external_slots", out.ExternalSlots)
      .Field("external_slots_used", out.ExternalSlotsUsed)
      .error();
}

// Parses a whole body and reads it with `read`; `out` changes only when both succeed.
template <class T, class Read>
Error decodeBody(std::string_view body, T& out, Read read) {
  base::Result<Value> parsed = base::json::Parse(body);
  if (!parsed.ok()) return parsed.error();
  // Reading into a new value keeps leftovers of a failed answer out of the target, which matters
  // when the caller offers the same record to the answer of another host.
  T value{};
  if (Error err = read(*parsed, value)) return err;
  out = std::move(value);
  return {};
}

// A body holding one record under `key`.
template <class T, class Read>
Error decodeEnvelope(std::string_view body, std::string_view key, T& out, Read read) {
  // The reader runs only when the key is present and not null. A body such as {} or {"usage":null}
  // therefore succeeds and yields a record of zero values; callers that need a field have to check
  // it themselves.
  return decodeBody(body, out, [&](const Value& value, T& record) { return Reader(value).Field(key, record, read).error(); });
}

}  // namespace

// The fields lie at the top level of the body, with no envelope. A missing request_id is not an
// error and leaves the text empty.
Error decodeOTPRequest(std::string_view body, OTPRequest& out) {
  return decodeBody(body, out, [](const Value& value, OTPRequest& record) {
    return Reader(value)
        .Field("request_id", record.RequestID)
        .Field("ttl_seconds", record.TTLSeconds)
        .Field("delivery_hint", record.DeliveryHint)
        .Field("debug_otp", record.DebugOTP)
        .error();
  });
}

// Missing tokens pass here as empty strings; Client::VerifyOTP relies on the later storing step to
// refuse them. A malformed "user" does fail the whole pair.
Error decodeTokenPair(std::string_view body, TokenPair& out) {
  return decodeBody(body, out, [](const Value& value, TokenPair& record) {
    return Reader(value)
        .Field("access_token", record.AccessToken)
        .Field("refresh_token", record.RefreshToken)
        .Field("expires_in", record.ExpiresIn)
        .Field("user", record.User, readProfile)
        .error();
  });
}

Error decodeDevice(std::string_view body, Device& out) {
  return decodeBody(body, out, [](const Value& value, Device& record) {
    return Reader(value).Field("device_id", record.ID).Field("status", record.Status).error();
  });
}

Error decodeAllocation(std::string_view body, Allocation& out) { return decodeBody(body, out, readAllocation); }

Error decodeUsageEnvelope(std::string_view body, Usage& out) {
  return decodeEnvelope(body, "usage", out, [](const Value& value, Usage& record) {
    return Reader(value)
        .Field("used", record.Used)
        .Field("limit", record.Limit)
        .Field("reset_date", record.ResetDate)
        .Field("blocked", record.Blocked)
        .error();
  });
}

// The outer key is handled by the envelope and the inner "app_policy" by the lambda. Both fill the
// same record, since the outer level has no other field that is used.
Error decodeCommerceConfigEnvelope(std::string_view body, AppPolicy& out) {
  return decodeEnvelope(body, "commerce_config", out, [](const Value& value, AppPolicy& record) {
    return Reader(value).Field("app_policy", record, readAppPolicy).error();
  });
}

// The list itself is the envelope's value. A missing "regions" key gives an empty list, while a
// value that is not an array is an error.
Error decodeRegionsEnvelope(std::string_view body, std::vector<Region>& out) {
  return decodeEnvelope(body, "regions", out,
                        [](const Value& value, std::vector<Region>& list) { return readList(value, list, readRegion); });
}

Error decodeDevicesEnvelope(std::string_view body, std::vector<ActiveDevice>& out) {
  return decodeEnvelope(body, "devices", out, [](const Value& value, std::vector<ActiveDevice>& list) {
    return readList(value, list, readActiveDevice);
  });
}

Error decodeFreeAccessEnvelope(std::string_view body, FreeAccessState& out) {
  return decodeEnvelope(body, "free_access", out, readFreeAccessState);
}

Error decodeEntitlementEnvelope(std::string_view body, Entitlement& out) {
  return decodeEnvelope(body, "entitlement", out, readEntitlement);
}

Error decodePremiumEnvelope(std::string_view body, Seats& out) {
  return decodeEnvelope(body, "premium", out, [](const Value& value, Seats& record) {
    return Reader(value).Field("seats", record, readSeats).error();
  });
}

// Returns no error of its own: it is used on answers that have already failed, where a body that
// is not a JSON object just gives three empty texts. A caller must cope with all of them being
// empty.
ErrorEnvelope decodeErrorEnvelope(std::string_view body) {
  ErrorEnvelope envelope;
  base::Result<Value> parsed = base::json::Parse(body);
  if (!parsed.ok() || !parsed->is_object()) return envelope;
  // Each key is judged separately instead of through Reader, so one wrong type does not cost the
  // others: {"error":5,"message":"x"} still yields the message "x" beside an empty error.
  auto text = [&](const char* key) -> std::string {
    auto it = parsed->find(key);
    return it != parsed->end() && it->is_string() ? it->get<std::string>() : "";
  };
  envelope.Error = text("error");
  envelope.Code = text("code");
  envelope.Message = text("message");
  return envelope;
}

// The map holds values that are already JSON text, which lets one container carry texts, numbers,
// flags and lists. Setting a key again replaces its earlier value, and returning the object itself
// allows the calls to be chained.
MapBody& MapBody::Text(std::string_view key, std::string_view value) {
  encoded_[std::string(key)] = base::json::Marshal(Value(std::string(value)));
  return *this;
}

// Written as decimal digits straight from the integer, so large byte counts stay exact: 2^36
// becomes 68719476736.
MapBody& MapBody::Int(std::string_view key, int64_t value) {
  encoded_[std::string(key)] = std::to_string(value);
  return *this;
}

MapBody& MapBody::Bool(std::string_view key, bool value) {
  encoded_[std::string(key)] = value ? "true" : "false";
  return *this;
}

// An empty list is written as [], so a caller that wants the key left out must not call this;
// Client::Allocate tests for that first.
MapBody& MapBody::List(std::string_view key, const std::vector<std::string>& values) {
  encoded_[std::string(key)] = base::json::Marshal(Value(values));
  return *this;
}

// Keys are still plain text and get encoded here, while the values are copied as they stand;
// encoding them again would turn them into quoted strings. The keys come out in the map's own
// order.
std::string MapBody::Marshal() const {
  std::string out = "{";
  for (const auto& [key, value] : encoded_) {
    // Anything beyond the opening brace means that a pair has been written, so the comma goes only
    // between pairs. An empty map gives "{}".
    if (out.size() > 1) out += ',';
    out += base::json::Marshal(Value(key));
    out += ':';
    out += value;
  }
  return out + "}";
}

// The order of the statements is the order of the keys on the wire, because the object keeps
// insertion order. The event type is written even when empty; rejecting a blank one is left to
// Client::ReportVPNEvent.
std::string marshalVPNEvent(const VPNEvent& event) {
  Ordered out = Ordered::object();
  out["event_type"] = event.EventType;
  // The test is for presence, not for a value other than zero: zero uploaded bytes are sent as
  // "bytes_uploaded":0, and only an unset optional is skipped.
  auto number = [&](const char* key, const std::optional<int64_t>& value) {
    if (value) out[key] = *value;
  };
  // Texts have no separate absent state in the record, so an empty one counts as absent.
  auto text = [&](const char* key, const std::string& value) {
    if (!value.empty()) out[key] = value;
  };
  number("level", event.Level);
  number("connect_time_ms", event.ConnectTimeMs);
  text("network_type", event.NetworkType);
  text("region", event.Region);
  text("disconnect_reason", event.DisconnectReason);
  number("session_duration_sec", event.SessionDurationS);
  number("bytes_uploaded", event.BytesUploaded);
  number("bytes_downloaded", event.BytesDownloaded);
  text("error_message", event.ErrorMessage);
  return base::json::Marshal(out);
}

// A hook that the JSON library finds through the namespace of its argument, so it has to stay in
// the namespace of Region. It writes the same keys that readRegion reads, flags that are false
// included.
void to_json(Ordered& out, const Region& region) {
  out = Ordered::object();
  out["id"] = region.ID;
  out["name"] = region.Name;
  out["country_code"] = region.CountryCode;
  out["free_enabled"] = region.FreeEnabled;
  out["premium_enabled"] = region.PremiumEnabled;
  out["enabled"] = region.Enabled;
}

// The counterpart of ParseTokens: the three keys have to match on both sides, or saved tokens read
// back as empty without an error. The expiry is an absolute time with its fraction of a second, so
// it means the same whenever it is read.
std::string MarshalTokens(const Tokens& tokens) {
  Ordered out = Ordered::object();
  out["access_token"] = tokens.Access;
  out["refresh_token"] = tokens.Refresh;
  out["expires_at"] = tokens.ExpiresAt.FormatRFC3339Nano();
  return base::json::Marshal(out);
}

// A malformed expiry or a text that is not JSON is an error, but missing keys are not: "{}" yields
// empty tokens and success. The caller has to check whether an access or refresh token is really
// there.
base::Result<Tokens> ParseTokens(std::string_view data) {
  Tokens tokens;
  Error err = decodeBody(data, tokens, [](const Value& value, Tokens& record) {
    return Reader(value)
        .Field("access_token", record.Access)
        .Field("refresh_token", record.Refresh)
        .Field("expires_at", record.ExpiresAt)
        .error();
  });
  if (err) return err;
  return tokens;
}

}  // namespace vantrel::api
