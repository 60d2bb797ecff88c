// Process entry: flags, the version line, the settings directory and the application log.
#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "cmd/vantrelvpn/flags.h"
#include "cmd/vantrelvpn/startup.h"
#include "store/store.h"
#include "vpn/engine_instance.h"

using namespace vantrel;

int main(int argc, char** argv) {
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
  const cmd::Flags& flags = parsed.flags;

  if (flags.version) {
    std::printf("%s\n", cmd::VersionLine().c_str());
    return cmd::kExitOK;
  }

  if (flags.log_level == "info") {
    // Written before the log file is open, so it reaches standard error only.
    base::log::Line("ВНИМАНИЕ: ядро запущено с логами уровня info — в них попадут посещённые домены");
  }

  auto opened = store::Store::Open();
  if (!opened.ok()) cmd::fatal(base::Error::Errorf("не удалось открыть каталог настроек: %w", {opened.error()}));
  const std::shared_ptr<store::Store>& settings_store = *opened;
  cmd::setupLogging(settings_store->Dir());
  // Engine documents of a client that died before it could remove them hold secrets.
  vpn::SweepStaleDocuments();

  const cmd::BaseURLs backend = cmd::baseURLs(flags.api, flags.api_fallback);
  if (backend.override_ignored) {
    base::log::Line(
        "Vantrel VPN: переопределение адреса бэкенда ПРОИГНОРИРОВАНО — релизная сборка ходит только на встроенный "
        "адрес");
  }

  cmd::closeAppLog();
  return cmd::kExitOK;
}
