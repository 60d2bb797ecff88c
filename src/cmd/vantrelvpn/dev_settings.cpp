#include "cmd/vantrelvpn/dev_settings.h"

#include <charconv>
#include <chrono>
#include <cstdlib>

#include "base/text.h"
#include "cmd/vantrelvpn/quit.h"

namespace vantrel::cmd {
namespace {

std::string_view environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view() : base::TrimSpace(value);
}

}  // namespace

DevSettings devSettings(bool release) {
  DevSettings settings{.exit_deadline = kExitDeadline, .screen_url_file = {}};
  if (release) return settings;
  const std::string_view deadline = environment("VANTRELVPN_EXIT_DEADLINE_MS");
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(deadline.data(), deadline.data() + deadline.size(), ms);
  if (!deadline.empty() && ec == std::errc() && end == deadline.data() + deadline.size() && ms > 0) {
    settings.exit_deadline = std::chrono::milliseconds(ms);
  }
  settings.screen_url_file = std::string(environment("VANTRELVPN_SCREEN_URL_FILE"));
  return settings;
}

}  // namespace vantrel::cmd
