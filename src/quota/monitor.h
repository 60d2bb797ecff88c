// The quota monitor: while a free session runs it re-reads the free-quota state and reports, once
// per run, that the session has to end. It knows nothing of HTTP; its caller gives it the fetch.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/tasks.h"
#include "base/time.h"

namespace vantrel::quota {

// Reasons given to OnExpired.
inline constexpr std::string_view kReasonQuotaExhausted = "quota_exhausted";
inline constexpr std::string_view kReasonLeaseExpired = "lease_expired";  // a rewarded free session ended

inline constexpr base::Duration kDefaultMonitorInterval = std::chrono::seconds(60);

// The monitor's view of the free quota.
struct State {
  int64_t TotalQuotaBytes = 0;  // 0 or less: no quota applies
  int64_t RemainingBytes = 0;
  base::Time RewardedExpiresAt;  // end of a rewarded free session; zero when there is none

  bool Exhausted() const { return TotalQuotaBytes > 0 && RemainingBytes <= 0; }
};

using StateFetcher = std::function<base::Result<State>(const base::Context&)>;

struct MonitorOptions {
  StateFetcher Fetch{};                                 // required; without it nothing is ever reported
  std::function<bool()> PremiumActive{};                // default: never premium
  std::function<void(const std::string&)> OnExpired{};  // default: the expiry is only recorded
  base::Duration Interval{};                            // default kDefaultMonitorInterval
  std::function<base::Time()> Now{};                    // wall clock; default base::Time::Now
};

// A session ends when the quota of an account without paid access is exhausted: "lease_expired"
// when a rewarded free session that this run saw running has passed its end, "quota_exhausted"
// otherwise. A rewarded end alone, with bytes left, ends nothing: the person still has free access,
// so a reconnection would succeed and the message would be false. A rewarded end that was already
// past when the run first saw it is an old session: a new run after "lease_expired" therefore
// reports "quota_exhausted". Fetch failures are never reported.
class Monitor {
 public:
  explicit Monitor(MonitorOptions opts);
  // Stops the polling task and waits for it. Must not run inside OnExpired.
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Starts the polling task under a child of `ctx`: one check at once, then one per Interval.
  // Does nothing while a run is going on.
  void Start(const base::Context& ctx);
  // Ends the run without waiting for the task; a later Start begins a fresh run that may report
  // again. Safe when not started and more than once.
  void Stop();
  // One poll; true when the session has expired and polling should stop.
  bool Check(const base::Context& ctx);

  const MonitorOptions& options() const { return opts_; }

 private:
  bool check(const base::Context& ctx, uint64_t run);
  bool markExpired(std::string_view reason, uint64_t run);
  void poll(const base::Context& ctx, uint64_t run);

  const MonitorOptions opts_;

  std::mutex mu_;
  base::CancelFunc cancel_;  // set while a run is going on
  bool expired_ = false;     // reported in this run
  // Each Start and Stop begins a new run; a task or check of an older run reports nothing.
  uint64_t run_ = 0;
  base::Time lease_;  // end of the rewarded session this run has seen running

  base::TaskGroup tasks_;  // last: joined before the fields above go away
};

std::unique_ptr<Monitor> NewMonitor(MonitorOptions opts);

}  // namespace vantrel::quota
