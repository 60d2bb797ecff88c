// The process log: plain lines, each starting with the local date and time ("2006/01/02 15:04:05 ").
// Lines go to standard error until a file is installed, to the file afterwards, and nowhere once
// the file has been taken out again (so that nothing is written to a closed or deleted file).
#pragma once

#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::base::log {

void Line(std::string_view message);
// Line(Format(format, args)).
void Printf(std::string_view format, std::initializer_list<FormatArg> args);

// Sends lines to the open file `fd` from now on; the log owns the descriptor.
void InstallFile(int fd);
// Takes the file out of the slot, sends lines nowhere and closes it; false when no file was held.
// Safe to call from any thread, any number of times.
bool CloseFile();

// The prefix of a line written at `local` time.
std::string Prefix(const std::tm& local);

}  // namespace vantrel::base::log
