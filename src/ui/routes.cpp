// The /api/ routes: each turns one command of the screen into one operation of the core. Reads
// and quick operations answer with their result; connect, disconnect and the bypass start and
// update run in tasks of their own and answer at once, their outcome reaching the screen through
// the State of the event stream.
#include <optional>
#include <string>
#include <vector>

#include "api/records_json.h"
#include "app/records_json.h"
#include "base/json.h"
#include "base/text.h"
#include "ui/answers.h"
#include "ui/core.h"
#include "ui/events.h"
#include "ui/server.h"
#include "ui/state_text.h"

namespace vantrel::ui {
namespace {

using base::json::Reader;

// Now() gives finished JSON text, so it is sent as it is and not marshalled again.
void writeState(net::Response& res, StateText& text) { writeJSONText(res, 200, text.Now()); }

// {"<key>": [records]}, the records in their own key order.
template <class Record>
void writeList(net::Response& res, std::string_view key, const std::vector<Record>& records) {
  // Starting from an explicit array makes an empty vector come out as [] and not as null.
  base::json::Ordered list = base::json::Ordered::array();
  for (const Record& record : records) list.push_back(record);
  base::json::Ordered body = base::json::Ordered::object();
  body[std::string(key)] = std::move(list);
  writeJSONText(res, 200, base::json::Marshal(body));
}

// A route whose operation only reports an error and whose answer is the State.
void answerState(Exchange& ex, Core& core, StateText& text, const base::Error& err) {
  // The operation has already run by now, as the argument of this call, so the State written below
  // is taken after the change.
  if (err) {
    writeError(ex.res, core, err);
    return;
  }
  writeState(ex.res, text);
}

}  // namespace

// Registering a path a second time replaces its earlier route.
void Server::addRoute(std::string path, Speed speed, std::function<void(Exchange&)> handle) {
  routes_[std::move(path)] = Route{std::move(handle), speed};
}

// Handlers hold references to the server's core and state text, or the server itself, so the
// server must outlive them and stay in place. Routes that wait for an operation of the core are
// marked kMayWait; those that read the State, open the event stream, start a task or quit are
// kQuick.
void Server::buildRoutes() {
  Core& core = core_;
  StateText& text = stateText_;

  addRoute("/api/state", Speed::kQuick, [&text](Exchange& ex) { writeState(ex.res, text); });

  addRoute("/api/events", Speed::kQuick, [this](Exchange& ex) {
    serveEvents(ex.res, core_, stateText_, options_.eventPeriod);
  });

  // --- Account and devices

  addRoute("/api/login/request", Speed::kMayWait, [&core](Exchange& ex) {
    std::string email;
    // On a bad body decode has already written the 400 answer, so the handler just returns and the
    // core is not called. A missing field is no error: its variable stays empty and the core gets
    // an empty string.
    if (!decode(ex, core, [&](Reader& r) { r.Field("email", email); })) return;
    base::Result<api::OTPRequest> request = core.RequestCode(ex.ctx, email);
    if (!request.ok()) return writeError(ex.res, core, request.error());
    // The delivery hint stays here.
    writeJSON(ex.res, 200,
              base::json::Value{{"debug_otp", request->DebugOTP},
                                {"request_id", request->RequestID},
                                {"ttl_seconds", request->TTLSeconds}});
  });

  addRoute("/api/login/verify", Speed::kMayWait, [&core, &text](Exchange& ex) {
    std::string email;
    std::string requestID;
    std::string code;
    if (!decode(ex, core, [&](Reader& r) {
          r.Field("email", email).Field("request_id", requestID).Field("code", code);
        })) {
      return;
    }
    answerState(ex, core, text, core.SignIn(ex.ctx, email, requestID, code));
  });

  addRoute("/api/logout", Speed::kMayWait, [&core, &text](Exchange& ex) {
    // SignOut reports no error, so the answer is the State in any case.
    core.SignOut(ex.ctx);
    writeState(ex.res, text);
  });

  addRoute("/api/regions", Speed::kMayWait, [&core](Exchange& ex) {
    base::Result<std::vector<api::Region>> regions = core.Regions(ex.ctx);
    if (!regions.ok()) return writeError(ex.res, core, regions.error());
    writeList(ex.res, "regions", *regions);
  });

  addRoute("/api/devices", Speed::kMayWait, [&core](Exchange& ex) {
    base::Result<std::vector<app::DeviceView>> devices = core.Devices(ex.ctx);
    if (!devices.ok()) return writeError(ex.res, core, devices.error());
    writeList(ex.res, "devices", *devices);
  });

  addRoute("/api/devices/revoke", Speed::kMayWait, [&core](Exchange& ex) {
    std::string deviceID;
    if (!decode(ex, core, [&](Reader& r) { r.Field("device_id", deviceID); })) return;
    if (base::Error err = core.RevokeDevice(ex.ctx, deviceID)) return writeError(ex.res, core, err);
    writeStatus(ex.res, 200, "revoked");
  });

  addRoute("/api/wipe", Speed::kMayWait, [this](Exchange& ex) {
    // A failed wipe returns here, before a quit is requested, so the window stays open to show the
    // error.
    if (base::Error err = core_.WipeData(ex.ctx)) return writeError(ex.res, core_, err);
    // The screen gets its answer before the window begins to close.
    writeStatusThen(ex.res, 200, "wiped", [this] { requestQuit(); });
  });

  // --- Connection

  addRoute("/api/connect", Speed::kQuick, [this](Exchange& ex) {
    // The task gets a context of its own, limited by connectTimeout. The request's context ends
    // with the request and would cancel the connection attempt as soon as 202 is sent. The result
    // is dropped because that answer has already been given.
    startTask(options_.connectTimeout, [this](const base::Context& ctx) { (void)core_.Connect(ctx); });
    writeStatus(ex.res, 202, "connecting");
  });

  addRoute("/api/disconnect", Speed::kQuick, [this](Exchange& ex) {
    // A zero duration means the task has no deadline.
    startTask(base::Duration::zero(), [this](const base::Context& ctx) { core_.Disconnect(ctx, "user"); });
    writeStatus(ex.res, 202, "disconnecting");
  });

  // --- Preferences

  addRoute("/api/region", Speed::kMayWait, [&core, &text](Exchange& ex) {
    std::string regionID;
    if (!decode(ex, core, [&](Reader& r) { r.Field("region_id", regionID); })) return;
    // The region id is trimmed, so " \t de \n" becomes "de". The transport, mode and strategy
    // below are passed on as received.
    answerState(ex, core, text, core.SetRegion(base::TrimSpace(regionID)));
  });

  addRoute("/api/transport", Speed::kMayWait, [&core, &text](Exchange& ex) {
    std::string transport;
    if (!decode(ex, core, [&](Reader& r) { r.Field("transport", transport); })) return;
    answerState(ex, core, text, core.SetTransport(transport));
  });

  addRoute("/api/settings", Speed::kMayWait, [&core, &text](Exchange& ex) {
    // An optional tells a missing or null field, which leaves the setting alone, from an explicit
    // false, which changes it.
    std::optional<bool> blockOnDrop;
    std::optional<bool> autostart;
    if (!decode(ex, core, [&](Reader& r) { r.Field("block_on_drop", blockOnDrop).Field("autostart", autostart); })) {
      return;
    }
    base::Error err;
    // The order is fixed whatever the order in the body. If the first setting fails, the second is
    // not tried; if the second fails, the first stays applied although the answer is an error.
    // With neither present, no operation runs and the State is the answer.
    if (blockOnDrop) err = core.SetBlockOnDrop(*blockOnDrop);
    if (!err && autostart) err = core.SetAutostart(*autostart);
    answerState(ex, core, text, err);
  });

  // --- Service policy and links

  addRoute("/api/open", Speed::kMayWait, [&core](Exchange& ex) {
    std::string target;
    if (!decode(ex, core, [&](Reader& r) { r.Field("target", target); })) return;
    if (base::Error err = core.OpenLink(target)) return writeError(ex.res, core, err);
    writeStatus(ex.res, 200, "opened");
  });

  addRoute("/api/update/dismiss", Speed::kMayWait, [&core, &text](Exchange& ex) {
    answerState(ex, core, text, core.DismissUpdateHint());
  });

  // --- Mode and bypass

  addRoute("/api/mode", Speed::kMayWait, [&core, &text](Exchange& ex) {
    std::string mode;
    if (!decode(ex, core, [&](Reader& r) { r.Field("mode", mode); })) return;
    answerState(ex, core, text, core.SetMode(ex.ctx, mode));
  });

  addRoute("/api/zapret/start", Speed::kQuick, [this](Exchange& ex) {
    startTask(options_.zapretStartTimeout, [this](const base::Context& ctx) { (void)core_.StartZapret(ctx); });
    writeStatus(ex.res, 202, "starting");
  });

  addRoute("/api/zapret/stop", Speed::kMayWait, [&core, &text](Exchange& ex) {
    // Unlike the start, the stop runs within the request, so the State in the answer is read after
    // it has returned.
    answerState(ex, core, text, core.StopZapret());
  });

  addRoute("/api/zapret/strategy", Speed::kMayWait, [&core, &text](Exchange& ex) {
    std::string strategy;
    if (!decode(ex, core, [&](Reader& r) { r.Field("strategy", strategy); })) return;
    answerState(ex, core, text, core.SetZapretStrategy(strategy));
  });

  addRoute("/api/zapret/update", Speed::kQuick, [this](Exchange& ex) {
    startTask(options_.zapretUpdateTimeout, [this](const base::Context& ctx) { (void)core_.UpdateZapret(ctx); });
    writeStatus(ex.res, 202, "updating");
  });

  // --- Leaving

  addRoute("/api/quit", Speed::kQuick, [this](Exchange& ex) { writeStatusThen(ex.res, 200, "quitting", [this] { requestQuit(); }); });

  addRoute("/api/elevate", Speed::kQuick, [this](Exchange& ex) {
    // Set before the quit is requested, so whoever wakes on the quit already finds it. In the
    // other order a relaunch could be taken for a plain quit.
    elevate_.store(true);
    writeStatusThen(ex.res, 200, "relaunching", [this] { requestQuit(); });
  });
}

}  // namespace vantrel::ui
