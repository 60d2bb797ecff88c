/*
 * Reads development settings from environment variables into one structure. A release build gets
 * the defaults without a look at the environment. Values that cannot be read are collected as
 * problems for the caller to report, and the rest still apply.
 */
#include "cmd/vantrelvpn/dev_settings.h"

#include <array>
#include <optional>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "base/text.h"
#include "cmd/vantrelvpn/quit.h"

namespace vantrel::cmd {
namespace {

// An unset variable and a blank one both give an empty view. The view points into the
// environment's own storage, so callers copy what they keep.
std::string_view environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view() : base::TrimSpace(value);
}

// A whole positive number of milliseconds, or nothing.
std::optional<base::Duration> milliseconds(std::string_view text) {
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // from_chars stops at the first character it cannot use, so the end must be checked: "250ms" is
  // refused, not read as 250.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

// The size must match the list: a larger one would leave entries with an empty name and a null
// member pointer.
constexpr std::array<std::pair<std::string_view, base::Duration DevTimings::*>, 13> kTimingNames = {{
    {"account_watch", &DevTimings::account_watch},
    {"policy_watch", &DevTimings::policy_watch},
    {"connect_timeout", &DevTimings::connect_timeout},
    {"probe_timeout", &DevTimings::probe_timeout},
    {"probe_pause", &DevTimings::probe_pause},
    {"report", &DevTimings::report},
    {"sample", &DevTimings::sample},
    {"quota_check", &DevTimings::quota_check},
    {"health_tick", &DevTimings::health_tick},
    {"reconnect_pause", &DevTimings::reconnect_pause},
    {"quarantine_deadline", &DevTimings::quarantine_deadline},
    {"report_flush_timeout", &DevTimings::report_flush_timeout},
    {"event_timeout", &DevTimings::event_timeout},
}};

}  // namespace

// For "probe_pause=250, report=0" the first item sets 250 ms; the second is listed as a problem
// and leaves its field alone. When a name repeats, the last readable value wins.
void parseDevTimings(std::string_view text, DevTimings& timings, std::vector<std::string>& problems) {
  for (const std::string& entry : base::Split(text, ",")) {
    const std::string_view item = base::TrimSpace(entry);
    if (item.empty()) continue;
    const size_t equals = item.find('=');
    const std::string_view name = base::TrimSpace(item.substr(0, equals));
    const std::optional<base::Duration> value =
        equals == std::string_view::npos ? std::nullopt : milliseconds(base::TrimSpace(item.substr(equals + 1)));
    bool known = false;
    for (const auto& [known_name, field] : kTimingNames) {
      if (name != known_name) continue;
      known = true;
      if (value) timings.*field = *value;
    }
    if (!known || !value) problems.emplace_back(item);
  }
}

DevSettings devSettings(bool release) {
  DevSettings settings;
  settings.exit_deadline = kExitDeadline;
  // The exit deadline is set before this return because every build needs one.
  if (release) return settings;
  if (const std::string_view deadline = environment("VANTRELVPN_EXIT_DEADLINE_MS"); !deadline.empty()) {
    if (auto ms = milliseconds(deadline)) {
      settings.exit_deadline = *ms;
    } else {
      settings.problems.push_back("VANTRELVPN_EXIT_DEADLINE_MS=" + std::string(deadline));
    }
  }
  settings.screen_url_file = std::string(environment("VANTRELVPN_SCREEN_URL_FILE"));
  settings.ca_file = std::string(environment("VANTRELVPN_DEV_CA_FILE"));
  settings.connectivity_check_url = std::string(environment("VANTRELVPN_CONNECTIVITY_CHECK_URL"));
  settings.assume_elevated = environment("VANTRELVPN_ASSUME_ELEVATED") == "1";
  parseDevTimings(environment("VANTRELVPN_TIMINGS"), settings.timings, settings.problems);
  return settings;
}

}  // namespace vantrel::cmd
