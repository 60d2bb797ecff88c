// An elevated start on a desktop whose privilege prompt starts programs apart from the person's
// session (Linux: pkexec runs them as root with a bare environment). Such a start takes over the
// session of the person who asked, from what the person's own start passed on, before anything
// else; one that then has no display to show its window on must say so and end rather than run
// unseen.
#pragma once

#include "base/result.h"
#include "cmd/vantrelvpn/flags.h"

namespace vantrel::cmd {

struct ElevatedStart {
  bool for_person = false;  // this start took over the session of the person who asked for it
  bool can_show = true;     // it has a display for its window
};

// Call before any thread exists. An error (a passed folder that does not check out) ends the start.
base::Result<ElevatedStart> takeOverElevatedSession(const Flags& flags);

}  // namespace vantrel::cmd
