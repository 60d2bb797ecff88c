// The process log: plain lines, each starting with the local date and time ("2006/01/02 15:04:05 ").
// Lines go to standard error until a file is installed, to the file afterwards, and nowhere once
// the file has been taken out again (so that nothing is written to a closed or deleted file).
#pragma once

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::base::log {

// Writes one line. A writer that the destination keeps waiting holds up no other thread's line.
void Line(std::string_view message);
// Line(Format(format, args)).
void Printf(std::string_view format, std::initializer_list<FormatArg> args);

// Sends lines to the file at `path` from now on: appended, owner-only, started afresh when it has
// grown beyond `start_afresh_over` bytes. On failure the lines stay where they went before.
Error InstallFile(const std::string& path, int64_t start_afresh_over);
// Takes the file out of the slot, sends lines nowhere and closes it (once a line that another
// thread is writing to it is through); false when no file was held. Never waits for a writer.
// Safe to call from any thread, any number of times.
bool CloseFile();

// The prefix of a line written at `local` time.
std::string Prefix(const std::tm& local);

}  // namespace vantrel::base::log
