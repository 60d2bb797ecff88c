// Child processes tied to the client's life, and questions about other processes.
//
// A child ends when the client ends, however the client ends: the system itself is asked to end
// it (on Linux the parent-death signal SIGTERM, so that an engine can take its adapter and routes
// down on the way out; on Windows a job object that kills its processes when the client's handle
// closes, with no chance to clean up). Only the child itself is tied to the client, not what it
// starts in turn. Its standard input is empty; its standard output and error are collected
// together. The program's path and arguments are visible to every local user: never put secrets
// on a command line.
//
// process.cpp holds what every system shares; process_posix.cpp and process_windows.cpp the calls
// of each system (and the wording of an exit status, since how a process can end differs between
// systems).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace vantrel::base {

// A process id of any system (wide enough for every one of them).
using ProcessId = int64_t;

ProcessId CurrentProcessId();

// Whether a process with this id exists now, whoever runs it. Ids are reused, so "true" may name
// another program: callers may only use it to keep something, never to act on that process.
bool ProcessRunning(ProcessId pid);

// How a child ended.
struct ExitStatus {
  enum class Kind { kExited, kSignaled, kUnknown };
  Kind kind = Kind::kUnknown;  // kUnknown: reaped by someone else, the outcome is lost
  int code = 0;                // the exit code, or the number of the signal that ended it

  bool Success() const { return kind == Kind::kExited && code == 0; }
  // "код выхода 1", "сигнал SIGKILL": for messages.
  std::string Text() const;
  bool operator==(const ExitStatus&) const = default;
};

struct ChildOptions {
  bool echo_output = false;  // also copy the child's output to our standard error as it comes
  // "NAME=value" entries on top of the client's own environment; a name already there takes the new value.
  std::vector<std::string> environment{};
  std::string working_dir{};  // "": the client's own
  // How long the rest of the output may take once the child ended. A child that leaves a program of
  // its own running in the background passes on its output, which then never reaches its end; what
  // the child itself printed is kept whatever this is.
  Duration output_grace = std::chrono::seconds(1);
};

// One owner uses a ChildProcess; it is not for several threads at once.
class ChildProcess {
 public:
  // A program that cannot be run gives "process: не удалось запустить программу: fork/exec
  // PROGRAM: <system's reason>", whose cause is a system error (IsNotExist for a missing program).
  static Result<std::unique_ptr<ChildProcess>> Start(const std::string& program, const std::vector<std::string>& args,
                                                     const ChildOptions& options = {});
  // Kills a process still running and waits for it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  ProcessId pid() const;

  // How the process ended, or nothing while it runs. Once it answers, Output() holds everything
  // the process printed.
  std::optional<ExitStatus> Exited();
  // Waits up to `timeout` for the end; nothing when it still runs. Wakes as the process ends where
  // the system can say so (Windows, Linux 5.3 and later); elsewhere it looks every `poll`.
  std::optional<ExitStatus> Wait(Duration timeout, Duration poll = std::chrono::milliseconds(10));
  // Asks the process to end (SIGTERM), kills it after `grace`, waits for the end. Windows has no
  // such request for a windowless child: it is ended at once there.
  ExitStatus Terminate(Duration grace);

  // The last bytes the process printed (up to 16 KiB), and its last non-blank line.
  std::string Output() const;
  std::string LastLine() const;

  struct Impl;  // the system's handles, private to the platform's file

 private:
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The last non-blank line of a program's output, trimmed; "\r\n" line ends count as "\n".
std::string LastLine(std::string_view output);

struct RunResult {
  ExitStatus status;
  std::string last_line;
};

// Runs a program to its end. After `timeout` it is killed and that is an error:
// "process: программа \"PROGRAM\" не завершилась за 10s".
Result<RunResult> RunToEnd(const std::string& program, const std::vector<std::string>& args, Duration timeout,
                           const ChildOptions& options = {});

}  // namespace vantrel::base
