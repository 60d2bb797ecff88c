/*
 * Supplies the window's creation options, then dresses the created window and decides what its
 * close button does. Dressing is best effort: a step that fails is logged and the next ones still
 * run.
 */
#include "cmd/vantrelvpn/window_setup.h"

#include "base/log.h"

namespace vantrel::cmd {
namespace {

// Used both at creation and when dressing, so the two sizes cannot drift apart.
constexpr int kDesignWidth = 420;
constexpr int kDesignHeight = 800;

void logFailure(std::string_view what, const base::Error& err) {
  if (err) base::log::Printf("Vantrel VPN: %s: %s", {what, err.text()});
}

}  // namespace

WebViewOptions windowOptions(const std::string& settings_dir) {
  WebViewOptions options;
  options.title = "Vantrel VPN";
  options.width = kDesignWidth;
  options.height = kDesignHeight;
  options.user_data_dir = settings_dir;
  options.dev_tools = false;
  options.focus_on_show = true;
  options.center = true;
  return options;
}

void dressWindow(WebView& view, std::string_view icon_png) {
  logFailure("значок окна не установлен", view.SetIcon(icon_png));
  logFailure("не удалось зафиксировать размер окна", view.MakeFixed());
  logFailure("не удалось выставить размер рабочей области", view.SetClientSize(kDesignWidth, kDesignHeight));
  view.StyleFrame();
}

void handleWindowClose(WebView& view, bool has_tray) {
  // The flag is copied: with a tray the window hides, without one closing ends Run.
  view.OnClose([has_tray] { return has_tray; });
}

}  // namespace vantrel::cmd
