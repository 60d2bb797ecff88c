/*
 * Decides which engine executable to run, with the rule in ChooseEnginePath kept free of the
 * environment so that it can be tested on plain values.
 */
#include "vpn/engine_path.h"

#include <vantrel/build_settings.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/system.h"
#include "base/text.h"

namespace vantrel::vpn {

EngineExecutable ChooseEnginePath(std::string_view override_value, bool release, std::string_view built_in,
                                  std::string_view exe_dir) {
  std::string_view wanted = base::TrimSpace(override_value);
  if (!wanted.empty() && !release) return {std::string(wanted), false};
  // A non-blank override can reach this point only in a release build, hence the flag.
  EngineExecutable chosen{std::string(built_in), !wanted.empty()};
  const bool relative = !built_in.empty() && !std::filesystem::path(built_in).is_absolute();
  // Without a known exe_dir the relative path is returned unchanged.
  if (relative && !exe_dir.empty()) chosen.path = base::JoinPath(exe_dir, built_in);
  return chosen;
}

EngineExecutable EnginePath() {
  const char* value = std::getenv(std::string(kEngineEnvVar).c_str());
  auto self = base::RunningExecutable();
  const std::string exe_dir = self.ok() ? base::DirName(*self) : "";
  // Any non-blank kReleaseBuild counts as a release, and an unset variable as no override.
  return ChooseEnginePath(value != nullptr ? value : "", !base::IsBlank(settings::kReleaseBuild), settings::kEnginePath,
                          exe_dir);
}

}  // namespace vantrel::vpn
