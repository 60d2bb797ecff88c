#include "cmd/vantrelvpn/linux/browser_view.h"

#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "cmd/vantrelvpn/main_loop.h"
#include "winsys/linux/shell.h"

namespace vantrel::cmd {
namespace {

// `text` inside a double-quoted HTML attribute.
std::string escapeForPage(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

class BrowserView final : public WebView {
 public:
  BrowserView(std::string settings_dir, std::function<base::Error(const std::string&)> open)
      : page_file_(base::JoinPath(settings_dir, std::string(kBrowserPageFile))), open_(std::move(open)) {}

  ~BrowserView() override { (void)base::RemoveFile(page_file_); }

  uintptr_t Window() const override { return 0; }

  // The page opens at once unless the window is hidden (a start in the tray): then it waits until
  // the person asks for the window.
  void Navigate(const std::string& url) override {
    if (base::Error err = base::WriteFileAtomic(page_file_, browserPage(url), 0600)) {
      base::log::Printf("Vantrel VPN: страница для браузера не записана: %s", {err.text()});
      return;
    }
    navigated_ = true;
    if (shown_) Open();
  }

  void Run() override { loop_.Run(); }
  void Terminate() override { loop_.Quit(); }

  void ShowFront() override {
    shown_ = true;
    if (navigated_) Open();
  }
  // A tab already open is the person's to close; a page not yet opened stays closed.
  void Hide() override { shown_ = false; }
  base::Error SetIcon(std::string_view) override { return {}; }
  base::Error MakeFixed() override { return {}; }
  base::Error SetClientSize(int, int) override { return {}; }
  void StyleFrame() override {}
  void OnClose(std::function<bool()>) override {}

  void Dispatch(std::function<void()> fn) override { loop_.Post(std::move(fn)); }

 private:
  void Open() {
    if (base::Error err = open_(page_file_)) {
      base::log::Printf("Vantrel VPN: экран не открылся в браузере: %s", {err.text()});
    }
  }

  const std::string page_file_;
  const std::function<base::Error(const std::string&)> open_;
  // Main thread.
  bool navigated_ = false;
  bool shown_ = true;  // as a window is at creation
  MainLoop loop_;
};

}  // namespace

std::string browserPage(const std::string& url) {
  const std::string address = escapeForPage(url);
  return "<!doctype html>\n<meta charset=\"utf-8\">\n<title>Vantrel VPN</title>\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" + address + "\">\n"
         "<a href=\"" + address + "\">Vantrel VPN</a>\n";
}

std::unique_ptr<WebView> NewBrowserView(std::string settings_dir,
                                        std::function<base::Error(const std::string&)> open) {
  if (!open) open = winsys::OpenPageInBrowser;
  return std::make_unique<BrowserView>(std::move(settings_dir), std::move(open));
}

}  // namespace vantrel::cmd
