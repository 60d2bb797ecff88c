// The system's side of the bypass runner: the process list, ending a process, and the command
// interpreter that runs a strategy file. The rules of the runner (which processes are the engine,
// what a failed start means) stay in runner.cpp; each system implements only this header.
//
// processes_linux.cpp reads /proc and runs strategy files with /bin/sh. A Windows implementation
// takes a Toolhelp snapshot with each image path from QueryFullProcessImageNameW, ends processes
// with TerminateProcess (opened with SYNCHRONIZE as well, so the wait works), and runs
// "cmd.exe /d /s /c" with the file through CreateProcessW with CREATE_NO_WINDOW and SW_HIDE.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "base/result.h"

namespace vantrel::zapret {

// The interpreter strategy files are written for: "/bin/sh" here, "cmd.exe" on Windows.
extern const char* const kDefaultInterpreter;

struct ProcessEntry {
  base::ProcessId pid = 0;
  std::string name;   // the executable's file name
  std::string image;  // full path of the executable; "" when it cannot be read
};

// The processes of the system, in the system's order. Only failing to start the walk is an error;
// a failure in the middle ends it with what was found so far. Where the system names a process
// only through its image (Linux), a process whose image cannot be read is left out.
base::Result<std::vector<ProcessEntry>> ListProcesses();

// `path` absolute, in the form the process list gives image paths, so that a folder and an image
// compare by text: on Linux with symbolic links resolved, on Windows lower-cased.
base::Result<std::string> ComparablePath(const std::string& path);

// Ends the process at once and waits up to `wait` for it to be gone; the outcome of the wait is
// not checked. A process that no longer exists counts as ended.
base::Error EndProcess(base::ProcessId pid, base::Duration wait);

struct ScriptCall {
  std::string interpreter;
  std::string file;                      // the strategy file, one argument however it is spelled
  std::string dir;                       // working folder
  std::vector<std::string> environment;  // "NAME=value" on top of the client's own
  base::Duration limit{};                // an interpreter still running then is ended with all it started
};

struct ScriptRun {
  base::Error error;   // could not run, did not end within the limit, or ended without success
  std::string output;  // standard output and error together
};

// Runs the strategy file hidden, with empty input, and waits for the interpreter to end. The
// engine it starts in the background inherits the output and keeps it open, so the end of the
// output is never waited for. The reading end is closed once the interpreter ended: an engine that
// keeps printing then meets a broken pipe (a write error on Windows, SIGPIPE here) rather than
// blocking forever on a full one.
ScriptRun RunScript(const ScriptCall& call);

}  // namespace vantrel::zapret
