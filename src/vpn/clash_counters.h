// The reader of the engine's traffic totals from its Clash-compatible control API.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/context.h"
#include "base/http.h"
#include "base/result.h"
#include "vpn/config.h"
#include "vpn/tunnel.h"

namespace vantrel::vpn {

inline constexpr base::Duration kCountersTimeout = std::chrono::seconds(3);
inline constexpr int64_t kMaxControlAnswer = 8 * 1024 * 1024;

class ClashCounters {
 public:
  // A client of its own: the whole request within `timeout`, never through any proxy.
  explicit ClashCounters(ControlOptions control, base::Duration timeout = kCountersTimeout);

  // GET /connections with the bearer secret; the answer's "uploadTotal" and "downloadTotal".
  base::Result<vpn::Traffic> read(const base::Context& ctx) const;

  const ControlOptions& control() const { return control_; }

 private:
  ControlOptions control_;
  base::http::Client client_;
};

}  // namespace vantrel::vpn
