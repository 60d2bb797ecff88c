// The screen on Linux: a WebKitGTK window when the desktop has one, the browser otherwise.
#include <string>

#include "base/log.h"
#include "cmd/vantrelvpn/linux/browser_view.h"
#include "cmd/vantrelvpn/linux/gtk_web_view.h"
#include "cmd/vantrelvpn/web_view.h"

namespace vantrel::cmd {

base::Result<std::unique_ptr<WebView>> CreateWebView(const WebViewOptions& options) {
  base::Result<std::unique_ptr<WebView>> window = NewGtkWebView(options);
  if (window.ok()) {
    base::log::Printf("Vantrel VPN: окно открыто, X11 %s", {std::to_string((*window)->Window())});
    return window;
  }
  base::log::Printf("Vantrel VPN: окно не открылось, экран откроется в браузере: %s", {window.error().text()});
  return NewBrowserView(options.user_data_dir);
}

}  // namespace vantrel::cmd
