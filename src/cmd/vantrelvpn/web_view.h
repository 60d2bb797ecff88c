// The window that shows the screen, behind one interface: a native web view window where the
// system has one, the person's browser otherwise. Start-up creates it, dresses it, runs its loop on
// the main thread and destroys it at teardown; other threads reach it only through Dispatch.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace vantrel::cmd {

struct WebViewOptions {
  std::string title = "Vantrel VPN";
  // The page area's design size in logical pixels; the host scales it for the screen's density
  // and keeps the window inside the work area less its margin (winsys/common/window.h).
  int width = 420;
  int height = 800;
  std::string user_data_dir;  // the web view's profile lives here
  bool dev_tools = false;
  bool focus_on_show = true;
  bool center = true;
};

class WebView {
 public:
  // Destroys the window (main thread).
  virtual ~WebView() = default;

  // The system's handle of the window (an X11 window id, a window handle); 0 when there is none.
  virtual uintptr_t Window() const = 0;

  // Main thread only, from here on.
  virtual void Navigate(const std::string& url) = 0;
  // Runs the loop until Terminate or until the window is closed for good.
  virtual void Run() = 0;
  // Ends Run; queue it through Dispatch from other threads.
  virtual void Terminate() = 0;

  virtual void ShowFront() = 0;
  virtual void Hide() = 0;
  virtual base::Error SetIcon(std::string_view png) = 0;
  // No resizing, no maximising.
  virtual base::Error MakeFixed() = 0;
  // The page area, not the outer frame, gets this size (logical pixels, fitted as at creation).
  virtual base::Error SetClientSize(int width, int height) = 0;
  // The dark frame that matches the page.
  virtual void StyleFrame() = 0;
  // The close button: `keep` answers true when the window only hides and stays for later; else
  // it closes and Run returns. A kept window that dies on its own (a crash of its web engine) comes
  // back when it is next shown; one not kept ends Run.
  virtual void OnClose(std::function<bool()> keep) = 0;

  // Any thread: runs `fn` on the main thread inside Run, in the order queued. Work queued after
  // Run has returned is dropped.
  virtual void Dispatch(std::function<void()> fn) = 0;
};

}  // namespace vantrel::cmd

namespace vantrel::cmd {

// The system's window for the screen. Where none can be made here, the person's browser stands in
// and the log says why; an error means that neither is possible.
base::Result<std::unique_ptr<WebView>> CreateWebView(const WebViewOptions& options);

}  // namespace vantrel::cmd
