// The web view on Linux: a WebKitGTK window hosted by the program vantrelvpn-window, which the
// client starts as a child and drives over a private socket (window_protocol.h). GTK stays out of
// the client's process, where the tray's thread holds it, and a crash of the web engine ends only
// that program. A window kept on close (a tray can bring it back) is then started again when it is
// next shown, dressed as before and at the same page; otherwise Run returns as if the window had
// been closed.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "cmd/vantrelvpn/web_view.h"

namespace vantrel::cmd {

struct GtkWebViewTimings {
  // How long the window program may take to show the window (it starts the web engine first).
  base::Duration ready = std::chrono::seconds(20);
  // How long a request that returns an error waits for the window program's answer.
  base::Duration answer = std::chrono::seconds(5);
  // How long the window program may take to end after "close" before it is made to.
  base::Duration close_grace = std::chrono::seconds(2);
  // A window program that keeps ending on its own is started again at most `restart_limit` times
  // within `restart_period`; a request to show the window beyond that is refused (and logged).
  int restart_limit = 3;
  base::Duration restart_period = std::chrono::minutes(10);
  // The window program; "": vantrelvpn-window beside the running executable.
  std::string program{};
};

// Starts the window program and waits until the window is up. Fails with "окно: …" when the
// program is missing, cannot start, ends before the window is up (with the program's last line,
// such as "окно: нет дисплея") or takes longer than `timings.ready`.
base::Result<std::unique_ptr<WebView>> NewGtkWebView(const WebViewOptions& options, GtkWebViewTimings timings = {});

}  // namespace vantrel::cmd
