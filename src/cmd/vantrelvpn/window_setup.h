// How start-up dresses the window and what the window does on its own: the icon, the fixed size,
// the page area's size and the frame; the close button hides it while a tray icon exists.
#pragma once

#include <string_view>

#include "cmd/vantrelvpn/web_view.h"

namespace vantrel::cmd {

// The window's options: the title, the design size of the page area, the profile in the settings folder.
WebViewOptions windowOptions(const std::string& settings_dir);

// The icon, the fixed size, the page area and the frame; each failure is logged and set-up goes on.
void dressWindow(WebView& view, std::string_view icon_png);

// The close button hides the window while a tray icon can bring it back; without one it closes
// the window and so ends the run. The same holds for a window whose program dies: with a tray it
// comes back when the person asks for it, without one the run ends.
void handleWindowClose(WebView& view, bool has_tray);

}  // namespace vantrel::cmd
