// The user's configuration folder by the desktop base-directory rules.
#pragma once

#include <cstdlib>
#include <string>

#include "base/files.h"
#include "base/result.h"

namespace vantrel::winsys {

// ${XDG_CONFIG_HOME:-~/.config}; a relative XDG_CONFIG_HOME is ignored, as the rules say.
inline base::Result<std::string> ConfigHome() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') return std::string(config);
  base::Result<std::string> home = base::HomeDir();
  if (!home.ok()) return base::Error::Errorf("winsys: не найден каталог пользователя: %w", {home.error()});
  return base::JoinPath(*home, ".config");
}

}  // namespace vantrel::winsys
