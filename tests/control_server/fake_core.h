// The core behind the control server wherever a test, not the App, decides what each operation does:
// the server's unit tests and the screen server of the browser tests. Its State is the one last set,
// every call is recorded with its arguments and how it ended, and each operation plays the behaviour
// scripted for it (a hook, a wait, a failure, a State, a result).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "app/listeners.h"
#include "ui/core.h"

namespace vantrel::ui {

class FakeCore : public Core {
 public:
  // An operation's argument: text, or a switch's value.
  using Arg = std::variant<std::string, bool>;

  struct Call {
    std::string op;
    std::vector<Arg> args;

    bool operator==(const Call&) const = default;
    friend void PrintTo(const Call& call, std::ostream* out);
  };

  // A call and how it has ended so far.
  struct CallRecord {
    Call call;
    bool done = false;    // the operation has returned
    bool failed = false;  // ... with an error
  };

  // Runs first inside an operation, with the operation's context.
  using Hook = std::function<void(const base::Context&)>;

  // How one operation behaves: it runs `hook`, waits `delay` on its context, then fails with `error`,
  // or succeeds after setting `state` and returns its result (RequestCode, Regions, Devices; when
  // none is given: request "request-1" valid 600 s, empty lists). Operations without a context of
  // their own run on the core's, which ends at Stop.
  struct Behaviour {
    Hook hook{};
    base::Duration delay{};
    base::Error error{};
    std::optional<app::State> state{};
    std::optional<api::OTPRequest> otp{};
    std::optional<std::vector<api::Region>> regions{};
    std::optional<std::vector<app::DeviceView>> devices{};
  };

  // An error whose person's words (HumanError) are `human`; a real core would derive them from it.
  static base::Error ErrorWithWords(std::string text, std::string human, base::Error cause = {});

  FakeCore();
  // Stop.
  ~FakeCore() override;
  FakeCore(const FakeCore&) = delete;
  FakeCore& operator=(const FakeCore&) = delete;

  // Replaces the State and announces the change.
  void SetState(app::State state);
  // Announces a change without one.
  void Notify();
  // Cancels every live subscription, as a core that lets go of its listeners does: every open event
  // stream ends.
  void DropSubscriptions();
  int Subscribers();

  // How `op` behaves from calls that start from now on.
  void SetBehaviour(const std::string& op, Behaviour behaviour);
  // `op` succeeds at once again, with its default result.
  void ForgetBehaviour(const std::string& op);

  // Every call so far, in calling order.
  std::vector<CallRecord> Records();
  std::vector<Call> Calls();
  std::vector<Call> CallsOf(const std::string& op);
  // Waits until `count` calls of `op` have returned; false after `timeout`.
  bool WaitForCalls(const std::string& op, size_t count, base::Duration timeout);

  // Forgets behaviours and calls; the State becomes a signed-out one.
  void Reset();
  // Ends every wait of an operation on the core's own context.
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
  // Records the call and plays the behaviour scripted for `op`, which is returned for the result.
  // `ctx` is the operation's own context, or null for an operation without one.
  Behaviour play(const base::Context* ctx, const std::string& op, std::vector<Arg> args);
  // play for an operation whose only outcome is its error.
  base::Error run(const base::Context* ctx, const std::string& op, std::vector<Arg> args);
  // Ends the call at `index` of those since reset `generation`: the State it sets on success, then
  // its record, unless a reset forgot it since.
  void finish(uint64_t generation, size_t index, const Behaviour& played);

  std::mutex mu_;
  std::condition_variable returned_;
  app::State state_;                             // mu_
  std::map<std::string, Behaviour> behaviours_;  // mu_
  std::vector<CallRecord> records_;              // mu_
  uint64_t generation_ = 0;                      // mu_; counts the resets

  app::Listeners listeners_;

  static base::Context cancelScope(base::CancelFunc& cancel);
  base::CancelFunc stop_;
  const base::Context stopped_ = cancelScope(stop_);
};

}  // namespace vantrel::ui
