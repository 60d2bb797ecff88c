// The core behind the real control server in the browser tests: its State and the behaviour of
// each operation come from the test script (tests/browser/README.md), and every call is recorded.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "app/listeners.h"
#include "ui/core.h"

namespace vantrel::ui {

// The JSON forms the script uses, read into the core's records. A value a real core could never
// hand out (a status that is no status, a date that is no date) is an error.
base::Error readState(const base::json::Value& value, app::State& out);
base::Error readOTPRequest(const base::json::Value& value, api::OTPRequest& out);
base::Error readRegions(const base::json::Value& value, std::vector<api::Region>& out);
base::Error readDevices(const base::json::Value& value, std::vector<app::DeviceView>& out);

class ScriptedCore : public Core {
 public:
  // How one operation behaves: it waits `delayMs`, then fails with a backend error of `status` and
  // `code` whose person's words are `human`, or succeeds with `result` after setting `state`.
  struct Behaviour {
    int64_t delayMs = 0;
    bool fails = false;
    int64_t status = 0;
    std::string code;
    std::string human;
    std::optional<app::State> state;
    std::optional<api::OTPRequest> otp;
    std::optional<std::vector<api::Region>> regions;
    std::optional<std::vector<app::DeviceView>> devices;
  };
  static base::Result<Behaviour> ReadBehaviour(const std::string& op, const base::json::Value& value);

  ScriptedCore();
  ~ScriptedCore() override;

  void SetState(app::State state);
  void SetBehaviour(const std::string& op, std::optional<Behaviour> behaviour);
  // [{"op", "args", "done", "failed"}] in calling order.
  base::json::Ordered Calls();
  // Lets go of every listener, which ends every open event stream.
  void DropSubscriptions();
  // Forgets behaviours and calls; the State becomes a signed-out one.
  void Reset();
  // Ends every wait of a delayed operation.
  void Stop();

  // --- Core
  app::State StateWithZapret() override;
  app::Subscription Subscribe() override;
  std::string HumanError(const base::Error& err) override;
  base::Result<api::OTPRequest> RequestCode(const base::Context& ctx, std::string_view email) override;
  base::Error SignIn(const base::Context& ctx, std::string_view email, std::string_view requestID,
                     std::string_view code) override;
  void SignOut(const base::Context& ctx) override;
  base::Error WipeData(const base::Context& ctx) override;
  base::Result<std::vector<app::DeviceView>> Devices(const base::Context& ctx) override;
  base::Error RevokeDevice(const base::Context& ctx, std::string_view deviceID) override;
  base::Result<std::vector<api::Region>> Regions(const base::Context& ctx) override;
  base::Error Connect(const base::Context& ctx) override;
  void Disconnect(const base::Context& ctx, std::string_view reason) override;
  base::Error SetRegion(std::string_view regionID) override;
  base::Error SetTransport(std::string_view transport) override;
  base::Error SetBlockOnDrop(bool on) override;
  base::Error SetAutostart(bool on) override;
  base::Error DismissUpdateHint() override;
  base::Error OpenLink(std::string_view name) override;
  base::Error SetMode(const base::Context& ctx, std::string_view mode) override;
  base::Error StartZapret(const base::Context& ctx) override;
  base::Error StopZapret() override;
  base::Error SetZapretStrategy(std::string_view strategy) override;
  base::Error UpdateZapret(const base::Context& ctx) override;

 private:
  struct Call {
    std::string op;
    base::json::Ordered args;
    bool done = false;
    bool failed = false;
  };
  // Records the call and plays its behaviour; the behaviour is returned for the result.
  base::Error play(const base::Context* ctx, const std::string& op, base::json::Ordered args, Behaviour& played);
  void notify();

  std::mutex mu_;
  app::State state_;
  std::map<std::string, Behaviour> behaviours_;
  std::vector<Call> calls_;

  app::Listeners listeners_;

  static base::Context cancelScope(base::CancelFunc& cancel);
  base::CancelFunc stop_;
  const base::Context stopped_ = cancelScope(stop_);
};

}  // namespace vantrel::ui
