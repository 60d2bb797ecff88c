// Process entry: the command line and the version line; everything else is RunClient's.
#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "cmd/vantrelvpn/client.h"
#include "cmd/vantrelvpn/flags.h"
#include "cmd/vantrelvpn/quit.h"
#include "cmd/vantrelvpn/startup.h"
#include "winsys/winsys.h"

using namespace vantrel;

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits it.
  cmd::HoldQuitSignals();
  if (base::Error err = winsys::HardenDLLSearch()) {
    base::log::Printf("Vantrel VPN: не удалось ограничить поиск библиотек: %s", {err.text()});
  }

  const std::vector<std::string> args(argv + 1, argv + argc);
  const cmd::ParsedFlags parsed = cmd::ParseFlags(args);
  switch (parsed.outcome) {
    case cmd::ParsedFlags::Outcome::kHelp:
      std::fputs(cmd::Usage(argv[0]).c_str(), stderr);
      return cmd::kExitOK;
    case cmd::ParsedFlags::Outcome::kError:
      std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), cmd::Usage(argv[0]).c_str());
      return cmd::kExitUsage;
    case cmd::ParsedFlags::Outcome::kRun:
      break;
  }
  if (parsed.flags.version) {
    std::printf("%s\n", cmd::VersionLine().c_str());
    return cmd::kExitOK;
  }
  cmd::RunClient(parsed.flags);
}
