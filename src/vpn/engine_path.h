// Which tunnel engine executable the client runs.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::vpn {

// Overrides the engine executable in builds that are not release builds.
inline constexpr std::string_view kEngineEnvVar = "VANTRELVPN_ENGINE";

struct EngineExecutable {
  std::string path;
  bool override_ignored = false;  // a release build saw the override and did not take it
};

// A non-blank override wins outside release builds; otherwise the built-in path, where a
// relative one means a file next to the client executable (in `exe_dir`).
EngineExecutable ChooseEnginePath(std::string_view override_value, bool release, std::string_view built_in,
                                  std::string_view exe_dir);

// The same from the environment, the build settings and the running executable's folder.
EngineExecutable EnginePath();

}  // namespace vantrel::vpn
