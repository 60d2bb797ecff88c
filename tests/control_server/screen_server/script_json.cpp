/*
 * Turns the JSON of a test script into the States, results and behaviours the fake core plays, and
 * turns recorded calls back into JSON. Decoders hand their keys to a base::json::Reader and ask it
 * for an error once, after the last key. readState, readOTPRequest and readDevices fill a local
 * record and move it out only on success, so a refused document leaves the caller's value as it
 * was. readBehaviour builds on them: it reads the keys common to operations, then a result whose
 * form depends on the operation.
 */
#include "control_server/screen_server/script_json.h"

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include "api/error.h"
#include "api/records_json.h"

namespace vantrel::ui {
namespace {

using base::Error;
using base::json::Ordered;
using base::json::Reader;
using base::json::Value;

// Whole numbers pass too: a progress of -1 reads as -1.0.
Error readDouble(const Value& value, double& out) {
  if (!value.is_number()) return Error::New("json: ожидается число");
  out = value.get<double>();
  return {};
}

// An empty array gives a present but empty list, which is not the same as an absent one. Null is
// not an array, so this decoder would refuse it.
Error readStrategies(const Value& value, std::optional<std::vector<app::ZapretStrategy>>& out) {
  if (!value.is_array()) return Error::New("json: ожидается массив");
  std::vector<app::ZapretStrategy> strategies;
  for (const Value& item : value) {
    app::ZapretStrategy strategy;
    Reader reader(item);
    reader.Field("id", strategy.ID).Field("title", strategy.Title).Field("recommended", strategy.Recommended);
    // Checked for each item before it is stored: one bad strategy refuses the whole list and
    // leaves `out` untouched.
    if (Error err = reader.error()) return err;
    strategies.push_back(std::move(strategy));
  }
  out = std::move(strategies);
  return {};
}

// Writes straight into `out`, so an error may leave it half filled. readState can bear that
// because it passes a member of its local State, which it drops on error.
Error readZapret(const Value& value, app::ZapretState& out) {
  Reader reader(value);
  reader.Field("available", out.Available)
      .Field("running", out.Running)
      .Field("version", out.Version)
      .Field("latest", out.Latest)
      .Field("update_available", out.UpdateAvailable)
      .Field("install_available", out.InstallAvailable)
      .Field("updating", out.Updating)
      .Field("update_progress", out.UpdateProgress, readDouble)
      .Field("strategy", out.Strategy)
      .Field("strategies", out.Strategies, readStrategies)
      .Field("notes", out.Notes);
  return reader.error();
}

// A text that names no status is an error and does not fall back to a default, so a typing slip in
// a script shows up at once.
Error readStatus(const Value& value, app::Status& out) {
  if (!value.is_string()) return Error::New("json: ожидается строка");
  std::optional<app::Status> status = app::ParseStatus(value.get<std::string>());
  if (!status) return Error::Errorf("неизвестный статус %q", {value.get<std::string>()});
  out = *status;
  return {};
}

// A decoder into an optional, which then holds the record only when the script gave one.
template <class T>
auto intoOptional(Error (*read)(const Value&, T&)) {
  // `read` is captured by value, so the closure outlives this call. Both returns must have the
  // same type for the lambda's return type to be deduced, hence Error() and not {}.
  return [read](const Value& value, std::optional<T>& out) {
    T record{};
    if (Error err = read(value, record)) return err;
    out = std::move(record);
    return Error();
  };
}

// {"status", "code", "human"}: a backend error of that HTTP status and code (status 0 and no code: a
// plain error) whose person's words are `human`.
Error readScriptedError(const Value& value, Error& out) {
  // With {"human": "x"} alone, status stays 0 and code empty, so "x" serves as both the error's
  // text and its words. With {"status": 409, "code": "region_closed", "human": "x"}, the text
  // comes from the backend error. Either key is enough for the backend form: a code without a
  // status takes it as well.
  int64_t status = 0;
  std::string code;
  std::string human;
  if (Error err = Reader(value).Field("status", status).Field("code", code).Field("human", human).error()) return err;
  if (status == 0 && code.empty()) {
    out = FakeCore::ErrorWithWords(human, human);
    return {};
  }
  api::Error backend{static_cast<int>(status), code, human, true};
  // The backend error goes along as the cause, while the person's words stay exactly those of the
  // script.
  out = FakeCore::ErrorWithWords(backend.text(), human, backend.err());
  return {};
}

// Keeps the argument's JSON type: SetRegion("de") yields "de" in quotes, SetAutostart(true) a bare
// true.
Ordered argJSON(const FakeCore::Arg& arg) {
  return std::visit([](const auto& value) { return Ordered(value); }, arg);
}

}  // namespace

// A key left out keeps the default of a fresh State, so the outcome depends on the document alone
// and never on what `out` held before: {"email": "a"} clears a region read earlier.
Error readState(const Value& value, app::State& out) {
  app::State state;
  Reader reader(value);
  reader.Field("status", state.Status, readStatus)
      .Field("email", state.Email)
      .Field("premium", state.Premium)
      .Field("region_id", state.RegionID)
      .Field("level", state.Level)
      .Field("transport", state.Transport)
      .Field("uptime_secs", state.UptimeSecs)
      .Field("session_up", state.SessionUp)
      .Field("session_down", state.SessionDown)
      .Field("quota_total", state.QuotaTotal)
      .Field("quota_used", state.QuotaUsed)
      .Field("quota_left", state.QuotaLeft)
      .Field("message", state.Message)
      .Field("details", state.Details)
      .Field("error_code", state.ErrorCode)
      .Field("auto_region", state.AutoRegion)
      .Field("api_host", state.APIHost)
      .Field("elevated", state.Elevated)
      .Field("foreign_profile", state.ForeignProfile)
      .Field("app_version", state.AppVersion)
      .Field("device_limit", state.DeviceLimit)
      .Field("devices_used", state.DevicesUsed)
      .Field("access_status", state.AccessStatus)
      .Field("transport_choice", state.TransportChoice)
      .Field("reconnecting", state.Reconnecting)
      .Field("block_on_drop", state.BlockOnDrop)
      .Field("notice", state.Notice)
      .Field("notice_level", state.NoticeLevel)
      .Field("update_required", state.UpdateRequired)
      .Field("update_available", state.UpdateAvailable)
      .Field("update_url", state.UpdateURL)
      .Field("autostart", state.Autostart)
      .Field("speed_up", state.SpeedUp)
      .Field("speed_down", state.SpeedDown)
      .Field("mode", state.Mode)
      .Field("zapret", state.Zapret, readZapret)
      .Field("premium_until", state.PremiumUntil);
  if (Error err = reader.error()) return err;
  out = std::move(state);
  return {};
}

Error readOTPRequest(const Value& value, api::OTPRequest& out) {
  api::OTPRequest otp;
  Reader reader(value);
  reader.Field("request_id", otp.RequestID).Field("ttl_seconds", otp.TTLSeconds).Field("debug_otp", otp.DebugOTP);
  if (Error err = reader.error()) return err;
  out = std::move(otp);
  return {};
}

// The client's decoder takes the text of a whole response, so the bare array is wrapped and
// serialised first: [{"id": "fi"}] is handed over as {"regions": [{"id": "fi"}]}.
Error readRegions(const Value& value, std::vector<api::Region>& out) {
  // The backend client's own reading, so that the regions are exactly what a real core hands out.
  return api::decodeRegionsEnvelope(base::json::Marshal(Value{{"regions", value}}), out);
}

Error readDevices(const Value& value, std::vector<app::DeviceView>& out) {
  // Needed before the loop, since iterating over a JSON object would visit its values as if they
  // were devices. An empty array is valid and gives an empty list.
  if (!value.is_array()) return Error::New("json: ожидается массив устройств");
  std::vector<app::DeviceView> devices;
  for (const Value& item : value) {
    app::DeviceView device;
    Reader reader(item);
    reader.Field("id", device.ID)
        .Field("name", device.Name)
        .Field("platform", device.Platform)
        .Field("app_version", device.AppVersion)
        .Field("last_seen_at", device.LastSeenAt)  // the zero time for a device never seen
        .Field("current", device.Current);
    if (Error err = reader.error()) return err;
    devices.push_back(std::move(device));
  }
  out = std::move(devices);
  return {};
}

// An empty object gives a behaviour that succeeds at once with the default result. For example,
// {"delay_ms": 250, "error": {"human": "x"}} waits a quarter of a second and then fails with "x".
base::Result<FakeCore::Behaviour> readBehaviour(const std::string& op, const Value& value) {
  FakeCore::Behaviour behaviour;
  int64_t delayMs = 0;
  Reader reader(value);
  reader.Field("delay_ms", delayMs)
      .Field("state", behaviour.state, intoOptional(readState))
      .Field("error", behaviour.error, readScriptedError);
  // The three results have different types, so the operation picks both the decoder and the member
  // to fill. This has to come before reader.error(), or a malformed result would go unnoticed.
  if (op == "RequestCode") {
    reader.Field("result", behaviour.otp, intoOptional(readOTPRequest));
  } else if (op == "Regions") {
    reader.Field("result", behaviour.regions, intoOptional(readRegions));
  } else if (op == "Devices") {
    reader.Field("result", behaviour.devices, intoOptional(readDevices));
  }
  if (Error err = reader.error()) return err;
  // Converted only once the reader has reported no error; 250 becomes 250 ms.
  behaviour.delay = std::chrono::milliseconds(delayMs);
  return behaviour;
}

// A refused SetRegion("de") comes out as {"op": "SetRegion", "args": ["de"], "done": true,
// "failed": true}. While a call is still running `done` is false, so `failed` says nothing yet.
Ordered callsJSON(const std::vector<FakeCore::CallRecord>& records) {
  // Made an array explicitly, so that no calls at all give [] and not null; the same goes for
  // `args` below.
  Ordered out = Ordered::array();
  for (const FakeCore::CallRecord& record : records) {
    Ordered args = Ordered::array();
    for (const FakeCore::Arg& arg : record.call.args) args.push_back(argJSON(arg));
    Ordered entry = Ordered::object();
    entry["op"] = record.call.op;
    entry["args"] = std::move(args);
    entry["done"] = record.done;
    entry["failed"] = record.failed;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace vantrel::ui
