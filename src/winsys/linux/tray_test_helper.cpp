// Another process with a tray icon, for the tray test's session as a child joins it.
//   winsys_tray_helper IMAGE LABEL...   makes the icon with the PNG file IMAGE and a menu of the
//                                       labels ("" for a separator), shows a notice, prints "ready",
//                                       prints "chose LABEL" for every item chosen and waits to be
//                                       killed; on failure it prints the error and ends with 1
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "winsys/winsys.h"

namespace {

namespace winsys = vantrel::winsys;

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto image = vantrel::base::ReadFile(argv[1]);
  if (!image.ok()) {
    Say(image.error().text());
    return 1;
  }
  std::vector<std::string> labels(argv + 2, argv + argc);
  winsys::TrayOptions options{.Tooltip = "Vantrel VPN", .IconPNG = *image};
  options.Items = [labels] {
    std::vector<winsys::TrayItem> items;
    for (const std::string& label : labels) {
      items.push_back({label, label.empty() ? std::function<void()>{} : [label] { Say("chose " + label); }});
    }
    return items;
  };
  auto tray = winsys::NewTray(std::move(options));
  if (!tray.ok()) {
    Say(tray.error().text());
    return 1;
  }
  (*tray)->Notify("Соединение потеряно", "Восстанавливаем защиту…", true);
  Say("ready");
  while (true) ::pause();
}
