/*
 * Stands in for the app core in tests: an operation records its call, plays the Behaviour a test
 * set under its name, and does nothing but succeed when none is set. Operations go through play,
 * either directly when they return a value or through run when only the error matters, and finish
 * then marks the record as returned. The mutex mu_ guards the state, the behaviours, the records
 * and the generation number, and is released before listeners are told or a hook runs. A behaviour
 * has to be set before the call it is meant for, because play copies it at the start.
 */
#include "control_server/fake_core.h"

#include <utility>

#include "app/messages.h"

namespace vantrel::ui {
namespace {

// The person's words a test chose for an error of its own.
struct ChosenWords {
  // Travels as the payload of an error. The type is local to this file, so HumanError can
  // recognise errors made by ErrorWithWords.
  std::string human;
};

}  // namespace

// GoogleTest finds this by argument lookup and uses it in failure messages. A call with the
// argument true prints as SetAutostart(true); without boolalpha it would read SetAutostart(1).
void PrintTo(const FakeCore::Call& call, std::ostream* out) {
  *out << call.op << "(";
  for (size_t i = 0; i < call.args.size(); ++i) {
    *out << (i > 0 ? ", " : "");
    std::visit([out](const auto& value) { *out << std::boolalpha << value; }, call.args[i]);
  }
  *out << ")";
}

base::Error FakeCore::ErrorWithWords(std::string text, std::string human, base::Error cause) {
  return base::Error::WithPayload(std::move(text), ChosenWords{std::move(human)}, std::move(cause));
}

// Hands out both halves of a cancellable context: the context as the result, its cancel function
// through the parameter. The parameter is assigned to, so it must already be constructed at the
// time of the call.
base::Context FakeCore::cancelScope(base::CancelFunc& cancel) {
  auto [ctx, cancelFunc] = base::WithCancel(base::Context::Background());
  cancel = std::move(cancelFunc);
  return ctx;
}

FakeCore::FakeCore() = default;

FakeCore::~FakeCore() { Stop(); }

void FakeCore::Stop() { stop_(); }

void FakeCore::SetState(app::State state) {
  {
    std::lock_guard lock(mu_);
    state_ = std::move(state);
  }
  // Outside the lock, so that a listener woken by this can take mu_ in StateWithZapret and finds
  // the new state there.
  Notify();
}

void FakeCore::Notify() { listeners_.NotifyAll(); }

void FakeCore::DropSubscriptions() { listeners_.CloseAll(); }

int FakeCore::Subscribers() { return static_cast<int>(listeners_.Count()); }

// Replaces an earlier behaviour of the same operation and serves every later call until it is
// forgotten or reset. A call already under way keeps the copy it took.
void FakeCore::SetBehaviour(const std::string& op, Behaviour behaviour) {
  std::lock_guard lock(mu_);
  behaviours_[op] = std::move(behaviour);
}

void FakeCore::ForgetBehaviour(const std::string& op) {
  std::lock_guard lock(mu_);
  behaviours_.erase(op);
}

std::vector<FakeCore::CallRecord> FakeCore::Records() {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<FakeCore::Call> FakeCore::Calls() {
  std::vector<Call> out;
  // Moving is fine here: Records returned a copy, so the stored records keep their calls. Calls
  // that have not returned yet are listed too.
  for (CallRecord& record : Records()) out.push_back(std::move(record.call));
  return out;
}

std::vector<FakeCore::Call> FakeCore::CallsOf(const std::string& op) {
  std::vector<Call> out;
  for (Call& call : Calls()) {
    if (call.op == op) out.push_back(std::move(call));
  }
  return out;
}

// Counts finished calls since the last Reset, failed ones included. With two Connect calls
// recorded and one still in its delay, a count of 2 keeps waiting; a count of 0 is met at once.
// The result is false when the time runs out first.
bool FakeCore::WaitForCalls(const std::string& op, size_t count, base::Duration timeout) {
  std::unique_lock lock(mu_);
  return returned_.wait_for(lock, timeout, [&] {
    size_t done = 0;
    for (const CallRecord& record : records_) done += record.call.op == op && record.done ? 1 : 0;
    return done >= count;
  });
}

void FakeCore::Reset() {
  {
    std::lock_guard lock(mu_);
    behaviours_.clear();
    records_.clear();
    // Calls still running are not stopped by a reset. The new number tells finish that the index
    // they hold belongs to the cleared list.
    ++generation_;
    state_ = app::State{};  // signed out, everything else empty
  }
  Notify();
}

// The lock covers only the lookup and the new record. The hook and the delay run without it, so
// other operations can overlap this one, and a hook may itself call SetState or read the records.
FakeCore::Behaviour FakeCore::play(const base::Context* ctx, const std::string& op, std::vector<Arg> args) {
  Behaviour played;
  uint64_t generation = 0;
  size_t index = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = behaviours_.find(op); it != behaviours_.end()) played = it->second;
    generation = generation_;
    // The record's place in the list, valid as long as the generation stays the same, since
    // records are only appended between resets.
    index = records_.size();
    records_.push_back(CallRecord{Call{op, std::move(args)}});
  }
  // An operation with a context of its own runs on it, like a real one; the rest until Stop.
  const base::Context& runsOn = ctx != nullptr ? *ctx : stopped_;
  if (played.hook) played.hook(runsOn);
  // The outcome of the sleep is not looked at: the call goes on to finish and returns what the
  // test set, with no cancellation error of its own.
  if (played.delay > base::Duration::zero()) runsOn.SleepFor(played.delay);
  finish(generation, index, played);
  return played;
}

base::Error FakeCore::run(const base::Context* ctx, const std::string& op, std::vector<Arg> args) {
  return play(ctx, op, std::move(args)).error;
}

void FakeCore::finish(uint64_t generation, size_t index, const Behaviour& played) {
  // An error wins over a state: a behaviour that has both fails and leaves the current state
  // alone.
  const bool setsState = !played.error && played.state;
  {
    std::lock_guard lock(mu_);
    // The State is in place before the call shows as returned.
    if (setsState) state_ = *played.state;
    // A call that a reset forgot stays out of the records made since.
    if (generation == generation_) {
      records_[index].done = true;
      records_[index].failed = static_cast<bool>(played.error);
    }
  }
  if (setsState) Notify();
  // Wakes WaitForCalls, which counts again under the lock.
  returned_.notify_all();
}

app::State FakeCore::StateWithZapret() {
  std::lock_guard lock(mu_);
  return state_;
}

app::Subscription FakeCore::Subscribe() { return listeners_.Subscribe(); }

std::string FakeCore::HumanError(const base::Error& err) {
  // Words picked by the test come first; other errors get the app's real wording.
  if (const auto* words = err.As<ChosenWords>()) return words->human;
  return app::HumanError(err);
}

base::Result<api::OTPRequest> FakeCore::RequestCode(const base::Context& ctx, std::string_view email) {
  // The address is copied into a string because the record outlives the view passed in.
  Behaviour played = play(&ctx, "RequestCode", {std::string(email)});
  if (played.error) return played.error;
  // Used when the test set neither an error nor an answer, so that signing in can go on without
  // any preparation.
  return played.otp.value_or(api::OTPRequest{"request-1", 600, "", ""});
}

base::Error FakeCore::SignIn(const base::Context& ctx, std::string_view email, std::string_view requestID,
                             std::string_view code) {
  return run(&ctx, "SignIn", {std::string(email), std::string(requestID), std::string(code)});
}

// No error can be returned here, but one set by the test still shows as failed in the call's
// record.
void FakeCore::SignOut(const base::Context& ctx) { (void)run(&ctx, "SignOut", {}); }

base::Error FakeCore::WipeData(const base::Context& ctx) { return run(&ctx, "WipeData", {}); }

base::Result<std::vector<app::DeviceView>> FakeCore::Devices(const base::Context& ctx) {
  Behaviour played = play(&ctx, "Devices", {});
  if (played.error) return played.error;
  // An operation without a prepared list succeeds with an empty one.
  return played.devices.value_or(std::vector<app::DeviceView>{});
}

base::Error FakeCore::RevokeDevice(const base::Context& ctx, std::string_view deviceID) {
  return run(&ctx, "RevokeDevice", {std::string(deviceID)});
}

base::Result<std::vector<api::Region>> FakeCore::Regions(const base::Context& ctx) {
  Behaviour played = play(&ctx, "Regions", {});
  if (played.error) return played.error;
  return played.regions.value_or(std::vector<api::Region>{});
}

base::Error FakeCore::Connect(const base::Context& ctx) { return run(&ctx, "Connect", {}); }

void FakeCore::Disconnect(const base::Context& ctx, std::string_view reason) {
  (void)run(&ctx, "Disconnect", {std::string(reason)});
}

base::Error FakeCore::SetRegion(std::string_view regionID) {
  // This operation takes no context, so its hook and delay run on the core's own, which Stop
  // cancels.
  return run(nullptr, "SetRegion", {std::string(regionID)});
}

base::Error FakeCore::SetTransport(std::string_view transport) {
  return run(nullptr, "SetTransport", {std::string(transport)});
}

base::Error FakeCore::SetBlockOnDrop(bool on) { return run(nullptr, "SetBlockOnDrop", {on}); }

base::Error FakeCore::SetAutostart(bool on) { return run(nullptr, "SetAutostart", {on}); }

base::Error FakeCore::DismissUpdateHint() { return run(nullptr, "DismissUpdateHint", {}); }

base::Error FakeCore::OpenLink(std::string_view name) { return run(nullptr, "OpenLink", {std::string(name)}); }

base::Error FakeCore::SetMode(const base::Context& ctx, std::string_view mode) {
  return run(&ctx, "SetMode", {std::string(mode)});
}

base::Error FakeCore::StartZapret(const base::Context& ctx) { return run(&ctx, "StartZapret", {}); }

base::Error FakeCore::StopZapret() { return run(nullptr, "StopZapret", {}); }

base::Error FakeCore::SetZapretStrategy(std::string_view strategy) {
  return run(nullptr, "SetZapretStrategy", {std::string(strategy)});
}

base::Error FakeCore::UpdateZapret(const base::Context& ctx) { return run(&ctx, "UpdateZapret", {}); }

}  // namespace vantrel::ui
