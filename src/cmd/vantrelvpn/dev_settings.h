// What a development build takes from the environment so that tests and the demo can run the real
// program against the development backend and the engine stand-in: a short exit deadline, a file
// that receives the screen's address (it holds the screen's path secret, so it is written
// owner-only and only when asked for), a certificate to trust besides the system's, a
// connectivity-check address, permission to start the stand-in's tunnel without administrator
// rights, and shorter periods for the App. Release builds ignore all of it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace vantrel::cmd {

// Periods and time limits of the App in milliseconds; zero keeps the App's default.
struct DevTimings {
  base::Duration account_watch{};
  base::Duration policy_watch{};
  base::Duration connect_timeout{};
  base::Duration probe_timeout{};
  base::Duration probe_pause{};
  base::Duration report{};
  base::Duration sample{};
  base::Duration quota_check{};
  base::Duration health_tick{};
  base::Duration reconnect_pause{};  // every pause between reconnection passes
  base::Duration quarantine_deadline{};
  base::Duration report_flush_timeout{};
  base::Duration event_timeout{};
};

struct DevSettings {
  base::Duration exit_deadline{};        // VANTRELVPN_EXIT_DEADLINE_MS, milliseconds
  std::string screen_url_file;           // VANTRELVPN_SCREEN_URL_FILE
  std::string ca_file;                   // VANTRELVPN_DEV_CA_FILE: PEM certificates trusted for HTTPS
  std::string connectivity_check_url;    // VANTRELVPN_CONNECTIVITY_CHECK_URL
  bool assume_elevated = false;          // VANTRELVPN_ASSUME_ELEVATED=1
  DevTimings timings;                    // VANTRELVPN_TIMINGS="health_tick=300,report=200"
  std::vector<std::string> problems;     // values that were not understood, for the log
};

// The defaults in a release build; otherwise the environment's values where they are usable.
DevSettings devSettings(bool release);

// Reads "name=milliseconds,…" into `timings`; each entry it cannot use is added to `problems`.
void parseDevTimings(std::string_view text, DevTimings& timings, std::vector<std::string>& problems);

}  // namespace vantrel::cmd
