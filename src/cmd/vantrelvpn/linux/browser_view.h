// The screen in the person's browser, for a desktop without a web view window (no WebKitGTK, no
// display). There is no window to dress: the page opens in a browser tab at navigation, unless the
// window was hidden before (a start in the tray), and again whenever the window is to be shown;
// quitting stays with the tray and the screen's own command.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "cmd/vantrelvpn/web_view.h"

namespace vantrel::cmd {

// The file name of the page that leads the browser to the screen, in the settings folder.
inline constexpr std::string_view kBrowserPageFile = "screen.html";

// `open` shows a page file in the browser (winsys::OpenPageInBrowser when empty).
std::unique_ptr<WebView> NewBrowserView(std::string settings_dir,
                                        std::function<base::Error(const std::string& page_file)> open = {});

// The page that sends the browser on to `url`. The address holds the screen's path secret, so it
// travels in an owner-only file rather than on a command line that every local user can read.
std::string browserPage(const std::string& url);

}  // namespace vantrel::cmd
