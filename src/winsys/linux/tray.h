// The tray on Linux: a status-notifier icon (AppIndicator) with a D-Bus menu, and desktop notices.
// NewTray of winsys.h uses the default timings; tests shorten them.
#pragma once

#include <chrono>
#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "winsys/winsys.h"

namespace vantrel::winsys {

struct TrayTimings {
  // How long set-up may take: the panel accepting the icon, or an earlier icon's thread letting go.
  base::Duration setup_wait = std::chrono::seconds(5);
  // Close's longest wait for the icon's thread.
  base::Duration close_wait = std::chrono::seconds(2);
};

base::Result<std::unique_ptr<Tray>> NewTray(TrayOptions options, const TrayTimings& timings);

}  // namespace vantrel::winsys
