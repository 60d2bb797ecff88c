// The real control server over the fake core, for the browser tests of the screen. Prints one
// line {"url": the page's address, "script": the script address} and serves until standard input
// closes (tests/browser/README.md).
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/json.h"
#include "control_server/fake_core.h"
#include "control_server/screen_server/script_port.h"
#include "ui/server.h"

int main() {
  using namespace vantrel;
  ui::FakeCore core;
  auto server = ui::NewServer(core);
  if (!server.ok()) {
    std::fprintf(stderr, "ui_screen_server: %s\n", server.error().text().c_str());
    return 1;
  }
  ui::ScriptPort script(core, **server);
  auto port = script.Start();
  if (!port.ok()) {
    std::fprintf(stderr, "ui_screen_server: %s\n", port.error().text().c_str());
    return 1;
  }
  base::json::Ordered line = {{"url", (*server)->URL()}, {"script", "http://127.0.0.1:" + std::to_string(*port)}};
  std::printf("%s\n", base::json::Marshal(line).c_str());
  std::fflush(stdout);

  char buffer[256];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }

  script.Stop();
  core.Stop();
  (void)(*server)->Close();
  return 0;
}
