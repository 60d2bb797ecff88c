// The arguments of an elevated relaunch and their quoting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::winsys {

// One argument of a Windows command line, as CommandLineToArgvW and the C runtime split it back:
// "" for an empty argument; unchanged without blanks or quotes; else wrapped in double quotes, each
// inner quote behind a backslash, and the backslashes before a quote (the closing one too) doubled.
std::string quoteArgument(std::string_view argument);
// The arguments (without the program name) less "-background"/"--background" and any
// "-elevated-from"/"--elevated-from" with its value (or "=value"), then "-elevated-from" and `sid`
// when `sid` is not empty; unquoted, for systems that take a list.
std::vector<std::string> relaunchArgumentList(const std::vector<std::string>& arguments, std::string_view sid);
// The same as one command-line text: each kept argument quoted, joined by single spaces.
std::string relaunchArguments(const std::vector<std::string>& arguments, std::string_view sid);

}  // namespace vantrel::winsys
