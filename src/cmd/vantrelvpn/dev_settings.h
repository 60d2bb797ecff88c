// What a development build takes from the environment so that tests and the demo can run the real
// program: a short exit deadline, and a file that receives the screen's address (it holds the
// screen's path secret, so it is written owner-only and only when asked for). Release builds
// ignore both.
#pragma once

#include <string>

#include "base/context.h"

namespace vantrel::cmd {

struct DevSettings {
  base::Duration exit_deadline;  // VANTRELVPN_EXIT_DEADLINE_MS, milliseconds
  std::string screen_url_file;   // VANTRELVPN_SCREEN_URL_FILE
};

// The defaults in a release build; otherwise the environment's values where they are usable.
DevSettings devSettings(bool release);

}  // namespace vantrel::cmd
