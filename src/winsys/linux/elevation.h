// The parts of the elevated relaunch that its tests reach directly.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vantrel::winsys {

// How long the privilege prompt may take to end once it has let go of the program it was asked to
// run: a prompt still running after that has become the program.
inline constexpr base::Duration kPromptExitGrace = std::chrono::seconds(1);

// The identity of the person behind a process with the real user `real_uid`: that user's number,
// or under pkexec (a root process given PKEXEC_UID) the number of the user who asked for it.
std::string personIdentity(uid_t real_uid, const char* pkexec_uid);

// Starts `program` with `arguments` through pkexec, outside the client's life, and returns once
// the person has answered the prompt: no error when the program runs (or ended well within
// `exit_grace`), else the error IsElevationDeclined reads.
base::Error relaunchThroughPrompt(const std::string& program, const std::vector<std::string>& arguments,
                                  base::Duration exit_grace = kPromptExitGrace);

}  // namespace vantrel::winsys
