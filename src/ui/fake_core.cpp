/*
 * Stands in for the core by sending nearly all operations through call(), which logs the name and
 * arguments, picks up the scripted hook and error, runs the hook and counts the return. Operations
 * with a result then copy the stored value, unless an error was scripted. StateWithZapret,
 * Subscribe and HumanError bypass call(), so they leave no record and cannot be made to fail. One
 * mutex guards the scripts, the log and the stored values; the subscriber registry is used without
 * it.
 */
#include "ui/fake_core.h"

#include <utility>

#include "app/messages.h"
#include "base/signal.h"

namespace vantrel::ui {

void FakeCore::SetState(app::State state) {
  {
    // The block ends the lock before Notify: a listener that read the State on this thread would
    // otherwise deadlock on mu_. Storing first means that whoever is woken finds the new State.
    std::lock_guard lock(mu_);
    state_ = std::move(state);
  }
  Notify();
}

void FakeCore::Notify() { listeners_.NotifyAll(); }

void FakeCore::DropSubscriptions() { listeners_.CloseAll(); }

int FakeCore::Subscribers() { return static_cast<int>(listeners_.Count()); }

void FakeCore::Fail(const std::string& op, base::Error err) {
  std::lock_guard lock(mu_);
  errors_[op] = std::move(err);
}

// Replaces the earlier hook of `op`; an empty one removes it, since call() tests the hook before
// running it. A call already under way keeps the hook it copied.
void FakeCore::OnCall(const std::string& op, Hook hook) {
  std::lock_guard lock(mu_);
  hooks_[op] = std::move(hook);
}

void FakeCore::SetOTP(api::OTPRequest otp) {
  std::lock_guard lock(mu_);
  otp_ = std::move(otp);
}

void FakeCore::SetRegions(std::vector<api::Region> regions) {
  std::lock_guard lock(mu_);
  regions_ = std::move(regions);
}

void FakeCore::SetDevices(std::vector<app::DeviceView> devices) {
  std::lock_guard lock(mu_);
  devices_ = std::move(devices);
}

std::vector<FakeCore::Call> FakeCore::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<FakeCore::Call> FakeCore::CallsOf(const std::string& op) {
  std::vector<Call> out;
  // Calls() hands back a copy, so moving entries out of it leaves the log intact. The order of the
  // calls is kept.
  for (Call& call : Calls()) {
    if (call.op == op) out.push_back(std::move(call));
  }
  return out;
}

bool FakeCore::WaitForCalls(const std::string& op, size_t count, base::Duration timeout) {
  std::unique_lock lock(mu_);
  // The count runs from construction, not from the start of the wait: with one return already
  // counted, waiting for 2 needs just one more. operator[] may insert a zero for an unseen name,
  // so the predicate needs the lock that wait_for holds around it.
  return returned_.wait_for(lock, timeout, [&] { return returnedCalls_[op] >= count; });
}

// The log entry comes before the hook and the return count after it. While a hook blocks the first
// "Connect", CallsOf("Connect") already has one entry, but WaitForCalls("Connect", 1, ...) still
// waits.
base::Error FakeCore::call(const base::Context& ctx, std::string op, std::vector<std::string> args) {
  Hook hook;
  base::Error err;
  {
    std::lock_guard lock(mu_);
    // `op` is copied, not moved, because the lookups and the count below still need it.
    calls_.push_back(Call{op, std::move(args)});
    if (auto it = hooks_.find(op); it != hooks_.end()) hook = it->second;
    // The error is fixed before the hook runs, so a Fail() made from inside the hook takes effect
    // from the next call.
    if (auto it = errors_.find(op); it != errors_.end()) err = it->second;
  }
  // Runs on a copy and without mu_, so a hook can block while other calls proceed, or use the
  // setters and Calls() without deadlock.
  if (hook) hook(ctx);
  {
    std::lock_guard lock(mu_);
    ++returnedCalls_[op];
  }
  // Waiters may be watching different operations; waking just one could pick a waiter whose count
  // has not changed and leave the right one asleep.
  returned_.notify_all();
  return err;
}

app::State FakeCore::StateWithZapret() {
  std::lock_guard lock(mu_);
  return state_;
}

app::Subscription FakeCore::Subscribe() { return listeners_.Subscribe(); }

std::string FakeCore::HumanError(const base::Error& err) { return app::HumanError(err); }

base::Result<api::OTPRequest> FakeCore::RequestCode(const base::Context& ctx, std::string_view email) {
  if (base::Error err = call(ctx, "RequestCode", {std::string(email)})) return err;
  // Locked only now because call() takes mu_ itself and the mutex is not recursive. Reading after
  // the hook also lets the hook set the answer through SetOTP.
  std::lock_guard lock(mu_);
  return otp_;
}

base::Error FakeCore::SignIn(const base::Context& ctx, std::string_view email, std::string_view requestID,
                             std::string_view code) {
  return call(ctx, "SignIn", {std::string(email), std::string(requestID), std::string(code)});
}

// There is no way to return an error here, so one scripted for "SignOut" is dropped; the call is
// still recorded and its hook still runs.
void FakeCore::SignOut(const base::Context& ctx) { (void)call(ctx, "SignOut", {}); }

base::Error FakeCore::WipeData(const base::Context& ctx) { return call(ctx, "WipeData", {}); }

base::Result<std::vector<app::DeviceView>> FakeCore::Devices(const base::Context& ctx) {
  if (base::Error err = call(ctx, "Devices", {})) return err;
  std::lock_guard lock(mu_);
  return devices_;
}

base::Error FakeCore::RevokeDevice(const base::Context& ctx, std::string_view deviceID) {
  return call(ctx, "RevokeDevice", {std::string(deviceID)});
}

base::Result<std::vector<api::Region>> FakeCore::Regions(const base::Context& ctx) {
  if (base::Error err = call(ctx, "Regions", {})) return err;
  std::lock_guard lock(mu_);
  return regions_;
}

base::Error FakeCore::Connect(const base::Context& ctx) { return call(ctx, "Connect", {}); }

void FakeCore::Disconnect(const base::Context& ctx, std::string_view reason) {
  (void)call(ctx, "Disconnect", {std::string(reason)});
}

base::Error FakeCore::SetRegion(std::string_view regionID) {
  // The operation has no context of its own, so its hook gets the background one.
  return call(base::Context::Background(), "SetRegion", {std::string(regionID)});
}

base::Error FakeCore::SetTransport(std::string_view transport) {
  return call(base::Context::Background(), "SetTransport", {std::string(transport)});
}

base::Error FakeCore::SetBlockOnDrop(bool on) {
  // Flags are logged as words: SetBlockOnDrop(true) is recorded with the single argument "true".
  return call(base::Context::Background(), "SetBlockOnDrop", {on ? "true" : "false"});
}

base::Error FakeCore::SetAutostart(bool on) {
  return call(base::Context::Background(), "SetAutostart", {on ? "true" : "false"});
}

base::Error FakeCore::DismissUpdateHint() { return call(base::Context::Background(), "DismissUpdateHint", {}); }

base::Error FakeCore::OpenLink(std::string_view name) {
  return call(base::Context::Background(), "OpenLink", {std::string(name)});
}

base::Error FakeCore::SetMode(const base::Context& ctx, std::string_view mode) {
  return call(ctx, "SetMode", {std::string(mode)});
}

base::Error FakeCore::StartZapret(const base::Context& ctx) { return call(ctx, "StartZapret", {}); }

base::Error FakeCore::StopZapret() { return call(base::Context::Background(), "StopZapret", {}); }

base::Error FakeCore::SetZapretStrategy(std::string_view strategy) {
  return call(base::Context::Background(), "SetZapretStrategy", {std::string(strategy)});
}

base::Error FakeCore::UpdateZapret(const base::Context& ctx) { return call(ctx, "UpdateZapret", {}); }

}  // namespace vantrel::ui
