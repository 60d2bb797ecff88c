// One engine instance as a child process: its configuration document in an owner-only file (it
// holds secrets, so it never goes on a command line), the check of that document, the running
// process and its end. The steps carry the names the engine control uses: parse, create, start,
// close.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "vpn/engine_process.h"

namespace vantrel::vpn {

struct InstanceOptions {
  std::string executable;
  std::string config_dir;  // "": a private temporary folder, removed with the document
  base::Duration check_timeout = std::chrono::seconds(10);
  base::Duration stop_grace = std::chrono::seconds(5);
  base::Duration poll_interval = std::chrono::milliseconds(50);
  int echo_fd = 2;  // where the running engine's own output is copied; -1: nowhere
};

class EngineInstance {
 public:
  // Writes the document (mode 0600) and has the engine check it: "<engine> check -c FILE".
  static base::Result<std::unique_ptr<EngineInstance>> Parse(const InstanceOptions& options, std::string_view document);
  ~EngineInstance();
  EngineInstance(const EngineInstance&) = delete;
  EngineInstance& operator=(const EngineInstance&) = delete;

  // Starts "<engine> run -c FILE".
  base::Error Create();

  // Says whether the engine is up: true when it is, false while it is not yet, an error when it
  // never will be.
  using ReadyCheck = std::function<base::Result<bool>(const base::Context& ctx)>;
  // Waits until `ready` says so; fails when the process ends first, when `ready` fails, or after
  // `timeout`.
  base::Error WaitReady(const ReadyCheck& ready, base::Duration timeout);
  // For a document without a control API: the process must stay up for `settle`.
  base::Error Settle(base::Duration settle);

  // Ends the process (SIGTERM, then SIGKILL after the grace time), waits for it and removes the
  // document. Idempotent.
  void Close();

  const std::string& document_path() const { return document_path_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }

 private:
  explicit EngineInstance(InstanceOptions options) : options_(std::move(options)) {}
  base::Error ExitedAtStart(const std::string& status) const;

  const InstanceOptions options_;
  std::string private_dir_;  // made by us, removed on close
  std::string document_path_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace vantrel::vpn
