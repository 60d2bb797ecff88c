// Engine control: at most one running instance of the tunnel engine, tunnel or quarantine.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/records.h"
#include "base/context.h"
#include "base/http.h"
#include "base/result.h"
#include "vpn/clash_counters.h"
#include "vpn/config.h"
#include "vpn/engine_instance.h"
#include "vpn/tunnel.h"

namespace vantrel::vpn {

struct EngineOptions {
  std::string executable;     // "": EnginePath()
  std::string documents_dir;  // where each start's private document folder is made; "": the temporary folder
  base::Duration check_timeout = std::chrono::seconds(10);     // "<engine> check"
  base::Duration start_timeout = std::chrono::seconds(20);     // until the control API answers
  base::Duration quarantine_settle = std::chrono::seconds(1);  // the quarantine must stay up this long
  base::Duration stop_grace = std::chrono::seconds(5);         // SIGTERM to SIGKILL
  base::Duration poll_interval = std::chrono::milliseconds(50);
  base::Duration counters_timeout = kCountersTimeout;
  base::Duration probe_timeout = std::chrono::seconds(8);  // ProbeClient's when none is given
  bool echo_output = true;  // copy the engine's own output to our standard error
};

class Engine final : public Tunnel {
 public:
  explicit Engine(EngineOptions options = {});
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The context is not used: the engine runs on its own, so cancelling the caller neither
  // interrupts a start nor stops a running engine.
  base::Error Start(const base::Context& ctx, const StartOptions& options) override;
  base::Error StartBlocking(const StartOptions& options) override;
  void Stop() override;
  bool Running() const override;
  bool Blocking() const override;
  base::Duration Uptime() const override;
  base::Result<vpn::Traffic> Traffic(const base::Context& ctx) const override;
  std::optional<base::http::Client> ProbeClient(base::Duration timeout) const override;
  api::Level ActiveLevel() const override;

 private:
  void stopLocked();
  base::Error startLocked(const StartOptions& options);
  InstanceOptions instanceOptions() const;

  const EngineOptions options_;
  mutable std::mutex mu_;
  std::unique_ptr<EngineInstance> instance_;
  ControlOptions control_;
  ProbeOptions probe_;
  std::shared_ptr<const ClashCounters> counters_;
  api::Level level_;
  std::optional<base::Clock::time_point> started_;
  bool blocking_ = false;
};

// An idle engine running the executable of EnginePath(); says in the log when a release build
// ignored the override.
std::unique_ptr<Engine> NewEngine();

// Internal steps, open for tests.
std::string randomToken(size_t n);
base::Result<int> freeLoopbackPort();
base::Result<ControlOptions> newControlOptions();
// `avoid`: a port just handed out for the control API; the probe never gets the same one.
base::Result<ProbeOptions> newProbeOptions(int avoid = 0);

}  // namespace vantrel::vpn
