// What an autostart entry runs: the program with "-background".
#pragma once

#include <string>
#include <string_view>

namespace vantrel::winsys {

inline constexpr std::string_view kAutostartName = "VantrelVPN";

// "\"<program>\" -background": the command line a Windows Run entry holds.
std::string autostartCommand(std::string_view program);
// The desktop entry file an XDG autostart folder holds, its Exec line quoted by the desktop-entry
// rules.
std::string autostartDesktopEntry(std::string_view program);

}  // namespace vantrel::winsys
