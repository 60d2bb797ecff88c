// The tray on Windows. NewTray of winsys.h uses the defaults below; tests shorten the wait and watch
// the calls that show, change and remove the icon.
#pragma once

#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "winsys/winsys.h"

namespace vantrel::winsys {

struct TrayTimings {
  // Close's longest wait for the icon's thread.
  base::Duration close_wait = std::chrono::seconds(2);
};

// Shell_NotifyIconW's shape: the one call through which the icon reaches the notification area.
using NotifyIconCall = std::function<BOOL(DWORD message, NOTIFYICONDATAW* data)>;

base::Result<std::unique_ptr<Tray>> NewTray(TrayOptions options, const TrayTimings& timings,
                                            NotifyIconCall notifyIcon = &::Shell_NotifyIconW);

}  // namespace vantrel::winsys
