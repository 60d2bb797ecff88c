// A small core for the server's tests: a State that the test sets, a subscriber registry like the
// real one, every call recorded, and failures or waits scripted per operation.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "app/listeners.h"
#include "ui/core.h"

namespace vantrel::ui {

class FakeCore : public Core {
 public:
  struct Call {
    std::string op;
    std::vector<std::string> args;

    bool operator==(const Call&) const = default;
    friend void PrintTo(const Call& call, std::ostream* out) {
      *out << call.op << "(";
      for (size_t i = 0; i < call.args.size(); ++i) *out << (i > 0 ? ", " : "") << call.args[i];
      *out << ")";
    }
  };
  // Runs inside an operation, with the operation's context (Background for those without one).
  using Hook = std::function<void(const base::Context&)>;

  // Replaces the State and announces the change.
  void SetState(app::State state);
  // Announces a change without one.
  void Notify();
  // Cancels every live subscription, as a core that lets go of its listeners does.
  void DropSubscriptions();
  int Subscribers();

  // The operation `op` fails with `err` from now on (no error: succeeds again).
  void Fail(const std::string& op, base::Error err);
  void OnCall(const std::string& op, Hook hook);
  void SetOTP(api::OTPRequest otp);
  void SetRegions(std::vector<api::Region> regions);
  void SetDevices(std::vector<app::DeviceView> devices);

  std::vector<Call> Calls();
  std::vector<Call> CallsOf(const std::string& op);
  // Waits until `count` calls of `op` have returned; false after `timeout`.
  bool WaitForCalls(const std::string& op, size_t count, base::Duration timeout);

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
  // Records the call, runs its hook and returns its scripted error.
  base::Error call(const base::Context& ctx, std::string op, std::vector<std::string> args);

  std::mutex mu_;
  std::condition_variable returned_;
  app::State state_;
  std::map<std::string, base::Error> errors_;
  std::map<std::string, Hook> hooks_;
  std::vector<Call> calls_;
  std::map<std::string, size_t> returnedCalls_;
  api::OTPRequest otp_;
  std::vector<api::Region> regions_;
  std::vector<app::DeviceView> devices_;

  app::Listeners listeners_;
};

}  // namespace vantrel::ui
