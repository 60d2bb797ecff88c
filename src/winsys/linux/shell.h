// The part of the shell helpers that its tests reach directly, and what only Linux has.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vantrel::winsys {

// How long OpenExternal waits for the opener's verdict. Openers that hand the target to a running
// desktop end at once; one that runs a browser itself ends with the browser, so it is left running.
inline constexpr base::Duration kOpenerVerdictWait = std::chrono::seconds(1);

// OpenExternal with its wait for the opener given.
base::Error openExternal(std::string_view target, base::Duration verdict_wait);

// The session has a display to show windows on (X11 or Wayland).
bool HasDisplay();

// Opens a page file of the client's own (an absolute path to an existing file) in the person's
// browser, for the screen when no window can be made.
base::Error OpenPageInBrowser(const std::string& page_file);

}  // namespace vantrel::winsys
