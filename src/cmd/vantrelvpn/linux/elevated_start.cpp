/*
 * Hands the passed folders to winsys, returns its error unchanged, and checks for a display only
 * once the takeover succeeded.
 */
#include "cmd/vantrelvpn/elevated_start.h"

#include "winsys/linux/elevated_session.h"
#include "winsys/linux/shell.h"

namespace vantrel::cmd {

base::Result<ElevatedStart> takeOverElevatedSession(const Flags& flags) {
  auto took = winsys::takeOverAskingPersonSession(flags.elevated_env);
  if (!took.ok()) return took.error();
  return ElevatedStart{.for_person = *took, .can_show = winsys::HasDisplay()};
}

}  // namespace vantrel::cmd
