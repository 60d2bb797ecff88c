// The real control server over the real App, whose bypass controller installs from a loopback
// release server and runs the bypass engine stand-in: the browser tests of the bypass panel. Prints
// one line {"url": the page's address, "script": the control address} and serves until standard
// input closes (tests/browser/README.md, "The real App"). Exits 1 when the App's shutdown left an
// engine running.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "control_server/app_screen_server/control_port.h"
#include "control_server/app_screen_server/rig.h"

namespace {

// Every server of the rig is on loopback: a proxy of the machine must not stand in between.
void goDirect() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    unsetenv(name);
  }
}

int fail(const vantrel::base::Error& err) {
  std::fprintf(stderr, "ui_app_screen_server: %s\n", err.text().c_str());
  return 1;
}

}  // namespace

int main() {
  using namespace vantrel;
  goDirect();
  auto rig = ui::AppRig::Start();
  if (!rig.ok()) return fail(rig.error());
  ui::ControlPort control(**rig);
  auto port = control.Start();
  if (!port.ok()) return fail(port.error());
  base::json::Ordered line = {{"url", (*rig)->PageURL()}, {"script", "http://127.0.0.1:" + std::to_string(*port)}};
  std::printf("%s\n", base::json::Marshal(line).c_str());
  std::fflush(stdout);

  char buffer[256];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }

  control.Stop();
  if (base::Error err = (*rig)->Stop()) return fail(err);
  return 0;
}
