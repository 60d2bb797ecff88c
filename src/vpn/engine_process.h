// Child processes tied to the client's life (Linux).
//
// A child gets SIGTERM from the kernel when the client dies, however it dies (PR_SET_PDEATHSIG,
// with a check for a client that died before the child could ask for it). SIGTERM rather than
// SIGKILL lets an engine take its adapter and routes down on the way out. The kernel sends that
// signal when the *thread* that forked ends, so every child is forked by one thread that lives
// as long as the process, never by the short-lived task that asked for it.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace vantrel::vpn {

// One owner uses a ChildProcess; it is not for several threads at once.
class ChildProcess {
 public:
  // Starts `program` with `args` (never secrets: a command line is visible to every local user),
  // standard input from /dev/null, standard output and error collected and copied to `echo_fd`
  // (-1: not copied). A program that cannot be run gives "fork/exec PROGRAM: <reason>".
  static base::Result<std::unique_ptr<ChildProcess>> Start(const std::string& program, const std::vector<std::string>& args,
                                                           int echo_fd = -1);
  // Ends a process still running (SIGKILL) and waits for it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // How the process ended ("exit status 1", "signal: killed"), or nothing while it runs. Once it
  // answers, Output() holds everything the process printed.
  std::optional<std::string> Exited();
  // Waits up to `timeout` for the end; nothing when it still runs.
  std::optional<std::string> Wait(base::Duration timeout, base::Duration poll = std::chrono::milliseconds(10));
  // SIGTERM, SIGKILL after `grace`, then waits for the end; returns how it ended.
  std::string Terminate(base::Duration grace);

  // The last bytes the process printed (up to 16 KiB), and its last non-empty line.
  std::string Output() const;
  std::string LastLine() const;

 private:
  ChildProcess(pid_t pid, int output_fd, int echo_fd);
  void ReadOutput(int fd, int echo_fd);
  void FinishOutput();

  const pid_t pid_;
  std::optional<std::string> status_;  // set once reaped
  int stop_reader_ = -1;               // eventfd that ends the output reader
  std::thread reader_;
  mutable std::mutex output_mu_;
  std::condition_variable reader_done_cv_;
  bool reader_done_ = false;  // guarded by output_mu_
  std::string output_;        // guarded by output_mu_
};

struct RunResult {
  bool success = false;  // exit status 0
  std::string status;    // "exit status 1", "signal: killed"
  std::string last_line;
};

// Runs a program to its end; after `timeout` it is killed and that is an error.
base::Result<RunResult> RunToEnd(const std::string& program, const std::vector<std::string>& args, base::Duration timeout,
                                 int echo_fd = -1);

// A time limit as messages show it: "10s", "300ms".
std::string FormatLimit(base::Duration duration);

}  // namespace vantrel::vpn
