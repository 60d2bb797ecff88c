/*
 * Plays a core whose answers are written by a test instead of computed. The readers turn script
 * JSON into records, ReadBehaviour combines them into a Behaviour, and SetBehaviour stores it
 * under the operation's name. Each core operation then goes through play, which records the call,
 * waits, builds the scripted error or publishes the scripted State, and hands the behaviour back
 * so that the operation can pick its result. The State, behaviours and calls are shared between
 * threads under mu_, which is released before waiting and before listeners are notified.
 */
#include "ui/screen_server/scripted_core.h"

#include <utility>

#include "api/error.h"
#include "api/records_json.h"
#include "app/messages.h"
#include "base/signal.h"
#include "base/time.h"

namespace vantrel::ui {
namespace {

using base::Error;
using base::json::Ordered;
using base::json::Reader;
using base::json::Value;

// The person's words the script chose for an error of its own.
struct ScriptedWords {
  // Returned by HumanError even when empty, so a script that gives no words gets an empty text and
  // not the application's wording.
  std::string human;
};

Error readDouble(const Value& value, double& out) {
  if (!value.is_number()) return Error::New("json: ожидается число");
  out = value.get<double>();
  return {};
}

// Strategies are collected in a local list, so one bad entry leaves `out` as it was. An empty
// array gives an optional that holds an empty list, which differs from nullopt.
Error readStrategies(const Value& value, std::optional<std::vector<app::ZapretStrategy>>& out) {
  if (!value.is_array()) return Error::New("json: ожидается массив");
  std::vector<app::ZapretStrategy> strategies;
  for (const Value& item : value) {
    app::ZapretStrategy strategy;
    Reader reader(item);
    reader.Field("id", strategy.ID).Field("title", strategy.Title).Field("recommended", strategy.Recommended);
    if (Error err = reader.error()) return err;
    strategies.push_back(std::move(strategy));
  }
  out = std::move(strategies);
  return {};
}

// Writes straight into `out`, which an error may leave half filled. That does no harm under
// readState, which throws its local State away on error.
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

Error readStatus(const Value& value, app::Status& out) {
  if (!value.is_string()) return Error::New("json: ожидается строка");
  std::optional<app::Status> status = app::ParseStatus(value.get<std::string>());
  // A name that ParseStatus does not know is refused, so a misspelt status fails the script
  // request instead of reaching the page.
  if (!status) return Error::Errorf("неизвестный статус %q", {value.get<std::string>()});
  out = *status;
  return {};
}

}  // namespace

// Reads into a local State and moves it out only when no field failed, so the caller never sees a
// mixture of old and new values.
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

// The script gives the bare list while the decoder takes the text of an envelope, so [x] is
// marshalled as {"regions":[x]} first.
Error readRegions(const Value& value, std::vector<api::Region>& out) {
  // The backend client's own reading, so that the regions are exactly what a real core hands out.
  return api::decodeRegionsEnvelope(base::json::Marshal(Value{{"regions", value}}), out);
}

// One unreadable device refuses the whole list and leaves `out` unchanged.
Error readDevices(const Value& value, std::vector<app::DeviceView>& out) {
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

// The type of "result" depends on the operation, so it is read only for the three names below; a
// new operation that returns data needs a branch here and an optional in Behaviour. The optionals
// let play and the operations tell "not scripted" from an empty value.
base::Result<ScriptedCore::Behaviour> ScriptedCore::ReadBehaviour(const std::string& op, const Value& value) {
  Behaviour behaviour;
  Reader reader(value);
  reader.Field("delay_ms", behaviour.delayMs).Field("state", behaviour.state, [](const Value& v, std::optional<app::State>& out) {
    app::State state;
    if (Error err = readState(v, state)) return err;
    out = std::move(state);
    return Error();
  });
  reader.Field("error", behaviour, [](const Value& v, Behaviour& out) {
    Reader error(v);
    error.Field("status", out.status).Field("code", out.code).Field("human", out.human);
    // Set whatever the object holds, so an error with neither status nor code still makes the
    // operation fail.
    out.fails = true;
    return error.error();
  });
  if (op == "RequestCode") {
    reader.Field("result", behaviour.otp, [](const Value& v, std::optional<api::OTPRequest>& out) {
      api::OTPRequest otp;
      if (Error err = readOTPRequest(v, otp)) return err;
      out = std::move(otp);
      return Error();
    });
  } else if (op == "Regions") {
    reader.Field("result", behaviour.regions, [](const Value& v, std::optional<std::vector<api::Region>>& out) {
      std::vector<api::Region> regions;
      if (Error err = readRegions(v, regions)) return err;
      out = std::move(regions);
      return Error();
    });
  } else if (op == "Devices") {
    reader.Field("result", behaviour.devices, [](const Value& v, std::optional<std::vector<app::DeviceView>>& out) {
      std::vector<app::DeviceView> devices;
      if (Error err = readDevices(v, devices)) return err;
      out = std::move(devices);
      return Error();
    });
  }
  if (Error err = reader.error()) return err;
  return behaviour;
}

// Returns the context and hands its cancel function out through the parameter, so that the
// initialiser of stopped_ can fill stop_ as well. For this stop_ must stay declared before
// stopped_; otherwise it would be assigned before its own construction.
base::Context ScriptedCore::cancelScope(base::CancelFunc& cancel) {
  auto [ctx, cancelFunc] = base::WithCancel(base::Context::Background());
  cancel = std::move(cancelFunc);
  return ctx;
}

ScriptedCore::ScriptedCore() { Reset(); }

ScriptedCore::~ScriptedCore() { Stop(); }

// Cancels stopped_, on which play waits when an operation brings no context; a wait on a caller's
// context ends with that context. Reset does not renew stopped_.
void ScriptedCore::Stop() { stop_(); }

// The lock is released before notify, so a listener that reads the State in response can take mu_
// and finds the new value.
void ScriptedCore::SetState(app::State state) {
  {
    std::lock_guard lock(mu_);
    state_ = std::move(state);
  }
  notify();
}

// The name is not checked: a behaviour under an unknown one is stored but never played. A call
// already under way keeps the copy it took.
void ScriptedCore::SetBehaviour(const std::string& op, std::optional<Behaviour> behaviour) {
  std::lock_guard lock(mu_);
  if (behaviour) {
    behaviours_[op] = std::move(*behaviour);
  } else {
    behaviours_.erase(op);
  }
}

// Builds a snapshot under the lock. A call still in its delay appears with both "done" and
// "failed" false, so "failed" means something only once "done" is true.
base::json::Ordered ScriptedCore::Calls() {
  std::lock_guard lock(mu_);
  base::json::Ordered out = base::json::Ordered::array();
  for (const Call& call : calls_) {
    base::json::Ordered entry = base::json::Ordered::object();
    entry["op"] = call.op;
    entry["args"] = call.args;
    entry["done"] = call.done;
    entry["failed"] = call.failed;
    out.push_back(std::move(entry));
  }
  return out;
}

void ScriptedCore::notify() { listeners_.NotifyAll(); }

void ScriptedCore::DropSubscriptions() { listeners_.CloseAll(); }

void ScriptedCore::Reset() {
  {
    std::lock_guard lock(mu_);
    behaviours_.clear();
    calls_.clear();
    state_ = app::State{};  // signed out, everything else empty
  }
  notify();
}

// The call is recorded before the delay, so a test can see an operation that is still waiting.
// `index` remembers its place for the second locked section, since other calls may be appended
// meanwhile. An operation without a behaviour leaves `played` at its defaults: no delay, no error,
// no State.
base::Error ScriptedCore::play(const base::Context* ctx, const std::string& op, Ordered args, Behaviour& played) {
  size_t index = 0;
  {
    std::lock_guard lock(mu_);
    // Copied, because the script may replace or erase the entry while this call waits without the
    // lock.
    if (auto it = behaviours_.find(op); it != behaviours_.end()) played = it->second;
    index = calls_.size();
    calls_.push_back(Call{op, std::move(args)});
  }
  if (played.delayMs > 0) {
    // An operation with a context of its own waits on it, like a real one; the rest until the end.
    const base::Context& waitOn = ctx != nullptr ? *ctx : stopped_;
    // How the wait ended is not examined: run out or cut short, the scripted outcome follows.
    waitOn.SleepFor(std::chrono::milliseconds(played.delayMs));
  }
  base::Error err;
  if (played.fails) {
    // Either a status or a code makes it a backend error: status 429 with an empty code takes this
    // branch, while status 0 with an empty code gives a plain error made of the words alone. Both
    // carry ScriptedWords for HumanError.
    if (played.status != 0 || !played.code.empty()) {
      api::Error backend{static_cast<int>(played.status), played.code, played.human, true};
      err = base::Error::WithPayload(backend.text(), ScriptedWords{played.human}, backend.err());
    } else {
      err = base::Error::WithPayload(played.human, ScriptedWords{played.human});
    }
  }
  {
    std::lock_guard lock(mu_);
    // A reset in between forgot this call.
    if (index < calls_.size() && calls_[index].op == op) {
      // Marks the end of the call, not its success; a failed call is done too.
      calls_[index].done = true;
      calls_[index].failed = static_cast<bool>(err);
    }
  }
  // Comes after the call is marked done, so whoever is woken by the new State already finds it
  // finished in Calls. It must stay outside the locked block, because SetState takes mu_ itself.
  if (!err && played.state) SetState(*played.state);
  return err;
}

app::State ScriptedCore::StateWithZapret() {
  std::lock_guard lock(mu_);
  return state_;
}

app::Subscription ScriptedCore::Subscribe() { return listeners_.Subscribe(); }

// Errors from play carry the script's words; one without them is worded by the application.
std::string ScriptedCore::HumanError(const base::Error& err) {
  if (const auto* words = err.As<ScriptedWords>()) return words->human;
  return app::HumanError(err);
}

base::Result<api::OTPRequest> ScriptedCore::RequestCode(const base::Context& ctx, std::string_view email) {
  Behaviour played;
  if (Error err = play(&ctx, "RequestCode", Ordered::array({email}), played)) return err;
  if (played.otp) return *played.otp;
  // Lets a sign-in test go on without scripting this operation; a behaviour that has only a delay
  // or a State ends here too.
  return api::OTPRequest{"request-1", 600, "", ""};
}

base::Error ScriptedCore::SignIn(const base::Context& ctx, std::string_view email, std::string_view requestID,
                                 std::string_view code) {
  Behaviour played;
  return play(&ctx, "SignIn", Ordered::array({email, requestID, code}), played);
}

// There is no error to return, so a scripted failure shows only as "failed" in Calls and in the
// scripted State not being set.
void ScriptedCore::SignOut(const base::Context& ctx) {
  Behaviour played;
  (void)play(&ctx, "SignOut", Ordered::array(), played);
}

base::Error ScriptedCore::WipeData(const base::Context& ctx) {
  Behaviour played;
  return play(&ctx, "WipeData", Ordered::array(), played);
}

base::Result<std::vector<app::DeviceView>> ScriptedCore::Devices(const base::Context& ctx) {
  Behaviour played;
  if (Error err = play(&ctx, "Devices", Ordered::array(), played)) return err;
  // Without a scripted result the call succeeds with an empty list.
  return played.devices.value_or(std::vector<app::DeviceView>{});
}

base::Error ScriptedCore::RevokeDevice(const base::Context& ctx, std::string_view deviceID) {
  Behaviour played;
  return play(&ctx, "RevokeDevice", Ordered::array({deviceID}), played);
}

base::Result<std::vector<api::Region>> ScriptedCore::Regions(const base::Context& ctx) {
  Behaviour played;
  if (Error err = play(&ctx, "Regions", Ordered::array(), played)) return err;
  return played.regions.value_or(std::vector<api::Region>{});
}

// Does not touch the State by itself: the page sees a connection only if the behaviour carries a
// State or the test sets one.
base::Error ScriptedCore::Connect(const base::Context& ctx) {
  Behaviour played;
  return play(&ctx, "Connect", Ordered::array(), played);
}

void ScriptedCore::Disconnect(const base::Context& ctx, std::string_view reason) {
  Behaviour played;
  (void)play(&ctx, "Disconnect", Ordered::array({reason}), played);
}

base::Error ScriptedCore::SetRegion(std::string_view regionID) {
  Behaviour played;
  // With no context passed, a scripted delay waits on stopped_ and Stop can end it.
  return play(nullptr, "SetRegion", Ordered::array({regionID}), played);
}

base::Error ScriptedCore::SetTransport(std::string_view transport) {
  Behaviour played;
  return play(nullptr, "SetTransport", Ordered::array({transport}), played);
}

base::Error ScriptedCore::SetBlockOnDrop(bool on) {
  Behaviour played;
  return play(nullptr, "SetBlockOnDrop", Ordered::array({on}), played);
}

base::Error ScriptedCore::SetAutostart(bool on) {
  Behaviour played;
  return play(nullptr, "SetAutostart", Ordered::array({on}), played);
}

base::Error ScriptedCore::DismissUpdateHint() {
  Behaviour played;
  return play(nullptr, "DismissUpdateHint", Ordered::array(), played);
}

// Opens nothing; the name is only recorded for the test to check.
base::Error ScriptedCore::OpenLink(std::string_view name) {
  Behaviour played;
  return play(nullptr, "OpenLink", Ordered::array({name}), played);
}

base::Error ScriptedCore::SetMode(const base::Context& ctx, std::string_view mode) {
  Behaviour played;
  return play(&ctx, "SetMode", Ordered::array({mode}), played);
}

base::Error ScriptedCore::StartZapret(const base::Context& ctx) {
  Behaviour played;
  return play(&ctx, "StartZapret", Ordered::array(), played);
}

base::Error ScriptedCore::StopZapret() {
  Behaviour played;
  return play(nullptr, "StopZapret", Ordered::array(), played);
}

// The strategy is not compared with those in the State, so refusing an unknown one is up to the
// script.
base::Error ScriptedCore::SetZapretStrategy(std::string_view strategy) {
  Behaviour played;
  return play(nullptr, "SetZapretStrategy", Ordered::array({strategy}), played);
}

// A behaviour holds one State, applied at the end, so progress during the update has to come from
// SetState calls made while the delay runs.
base::Error ScriptedCore::UpdateZapret(const base::Context& ctx) {
  Behaviour played;
  return play(&ctx, "UpdateZapret", Ordered::array(), played);
}

}  // namespace vantrel::ui
