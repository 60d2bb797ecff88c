#include "vpn/engine_path.h"

#include <unistd.h>
#include <vantrel/build_settings.h>

#include <climits>
#include <cstdlib>

#include "base/files.h"
#include "base/text.h"

namespace vantrel::vpn {

EngineExecutable ChooseEnginePath(std::string_view override_value, bool release, std::string_view built_in,
                                  std::string_view exe_dir) {
  std::string_view wanted = base::TrimSpace(override_value);
  if (!wanted.empty() && !release) return {std::string(wanted), false};
  EngineExecutable chosen{std::string(built_in), !wanted.empty()};
  if (!built_in.empty() && built_in.front() != '/' && !exe_dir.empty()) chosen.path = base::JoinPath(exe_dir, built_in);
  return chosen;
}

EngineExecutable EnginePath() {
  const char* value = std::getenv(std::string(kEngineEnvVar).c_str());
  std::string exe_dir;
  char self[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length > 0) exe_dir = base::DirName(std::string_view(self, static_cast<size_t>(length)));
  return ChooseEnginePath(value != nullptr ? value : "", !base::IsBlank(settings::kReleaseBuild), settings::kEnginePath,
                          exe_dir);
}

}  // namespace vantrel::vpn
