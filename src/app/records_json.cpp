// The JSON mapping of the records the core hands out (the only file of the core that includes the
// JSON library).
#include "app/records_json.h"

#include "base/json.h"

namespace vantrel::app {

// The JSON library finds these overloads by argument type, so callers need no registration. An
// ordered object keeps insertion order, which makes the order of the assignments the order of the
// published keys.
void to_json(nlohmann::ordered_json& out, const ZapretStrategy& strategy) {
  out = nlohmann::ordered_json::object();
  out["id"] = strategy.ID;
  out["title"] = strategy.Title;
  out["recommended"] = strategy.Recommended;
}

// The strategy list is the one part that may be null. The other keys are written even when the
// record is all zero.
void to_json(nlohmann::ordered_json& out, const ZapretState& zapret) {
  out = nlohmann::ordered_json::object();
  out["available"] = zapret.Available;
  out["running"] = zapret.Running;
  out["version"] = zapret.Version;
  out["latest"] = zapret.Latest;
  out["update_available"] = zapret.UpdateAvailable;
  out["install_available"] = zapret.InstallAvailable;
  out["updating"] = zapret.Updating;
  out["update_progress"] = zapret.UpdateProgress;
  out["strategy"] = zapret.Strategy;
  if (zapret.Strategies) {
    // The array is created before the loop so that an empty list comes out as [] and not as null.
    // Readers can tell "not asked for" (null) from "asked for, none there" ([]).
    out["strategies"] = nlohmann::ordered_json::array();
    for (const ZapretStrategy& strategy : *zapret.Strategies) out["strategies"].push_back(strategy);
  } else {
    out["strategies"] = nullptr;
  }
  out["notes"] = zapret.Notes;
}

void to_json(nlohmann::ordered_json& out, const State& state) {
  out = nlohmann::ordered_json::object();
  // The name is published instead of the number, so reordering the enumerators does not change the
  // document as long as the name table follows.
  out["status"] = StatusName(state.Status);
  out["email"] = state.Email;
  out["premium"] = state.Premium;
  out["region_id"] = state.RegionID;
  out["level"] = state.Level;
  out["transport"] = state.Transport;
  out["uptime_secs"] = state.UptimeSecs;
  out["session_up"] = state.SessionUp;
  out["session_down"] = state.SessionDown;
  out["quota_total"] = state.QuotaTotal;
  out["quota_used"] = state.QuotaUsed;
  out["quota_left"] = state.QuotaLeft;
  out["message"] = state.Message;
  out["details"] = state.Details;
  out["error_code"] = state.ErrorCode;
  out["auto_region"] = state.AutoRegion;
  out["api_host"] = state.APIHost;
  out["elevated"] = state.Elevated;
  out["foreign_profile"] = state.ForeignProfile;
  out["app_version"] = state.AppVersion;
  out["device_limit"] = state.DeviceLimit;
  out["devices_used"] = state.DevicesUsed;
  out["access_status"] = state.AccessStatus;
  out["transport_choice"] = state.TransportChoice;
  out["reconnecting"] = state.Reconnecting;
  out["block_on_drop"] = state.BlockOnDrop;
  out["notice"] = state.Notice;
  out["notice_level"] = state.NoticeLevel;
  out["update_required"] = state.UpdateRequired;
  out["update_available"] = state.UpdateAvailable;
  out["update_url"] = state.UpdateURL;
  out["autostart"] = state.Autostart;
  out["speed_up"] = state.SpeedUp;
  out["speed_down"] = state.SpeedDown;
  out["mode"] = state.Mode;
  // Goes through the ZapretState overload above, so this is an object even in a snapshot whose
  // bypass part was not filled.
  out["zapret"] = state.Zapret;
  out["premium_until"] = state.PremiumUntil;
}

void to_json(nlohmann::ordered_json& out, const DeviceView& device) {
  out = nlohmann::ordered_json::object();
  out["id"] = device.ID;
  out["name"] = device.Name;
  out["platform"] = device.Platform;
  out["app_version"] = device.AppVersion;
  // This time is turned into text here, while premium_until arrives in the record already
  // formatted.
  out["last_seen_at"] = device.LastSeenAt.FormatRFC3339Nano();
  out["current"] = device.Current;
}

// The conversion runs through the overloads above, the nested bypass record and its strategies
// included.
std::string MarshalState(const State& state) { return base::json::Marshal(base::json::Ordered(state)); }

}  // namespace vantrel::app
