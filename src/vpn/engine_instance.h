// One engine instance as a child process: its configuration document in an owner-only file of a
// private folder (it holds secrets, so it never goes on a command line), the check of that
// document, the running process and its end. The steps carry the names the engine control uses:
// parse (write, check), create, start, close.
//
// The document lives only until the engine is up: the engine has read it by then, and the level's
// secret, the control secret and the probe credentials must not outlive a crash of the client in
// the temporary folder. The folder's name carries the client's process id, so that a later run
// can tell a folder of a client that is gone (SweepStaleDocuments).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/process.h"
#include "base/result.h"

namespace vantrel::vpn {

struct InstanceOptions {
  std::string executable;
  std::string documents_dir;  // where the private folder is made; "": the system's temporary folder
  base::Duration check_timeout = std::chrono::seconds(10);
  base::Duration stop_grace = std::chrono::seconds(5);
  // Between two looks at a starting engine: the first pause is short, since the engine is often
  // up within milliseconds, and each next one doubles up to poll_interval.
  base::Duration first_poll_interval = std::chrono::milliseconds(5);
  base::Duration poll_interval = std::chrono::milliseconds(50);
  bool echo_output = true;  // copy the running engine's own output to our standard error
};

// Found with As<DocumentRefused>() on the error of Check when the engine ran and refused the
// document (as opposed to an engine that could not look at it).
struct DocumentRefused {};

class EngineInstance {
 public:
  // Writes the document (mode 0600) into a fresh private folder (mode 0700).
  // Failure: "vpn: не удалось записать конфигурацию ядра: %w".
  static base::Result<std::unique_ptr<EngineInstance>> Write(const InstanceOptions& options, std::string_view document);
  ~EngineInstance();
  EngineInstance(const EngineInstance&) = delete;
  EngineInstance& operator=(const EngineInstance&) = delete;

  // Has the engine check the document: "<engine> check -c FILE". A refusal reads "код выхода 1:
  // <the engine's last line>" and carries DocumentRefused; a missing engine gives "vpn: ядро не
  // найдено: %w", one that cannot be run or does not finish "vpn: ядро не проверило конфигурацию: %w".
  base::Error Check();

  // Starts "<engine> run -c FILE".
  base::Error Create();

  // Says whether the engine is up: true when it is, false while it is not yet, an error when it
  // never will be.
  using ReadyCheck = std::function<base::Result<bool>(const base::Context& ctx)>;
  // Waits until `ready` says so, asking again after growing pauses (first_poll_interval, doubled
  // up to poll_interval); fails when the process ends first, when `ready` fails, or after `timeout`.
  base::Error WaitReady(const ReadyCheck& ready, base::Duration timeout);
  // For a document without a control API: the process must stay up for `settle`.
  base::Error Settle(base::Duration settle);

  // Removes the document and its folder (the engine has read it once it is up). Idempotent.
  void RemoveDocument();

  // Ends the process (SIGTERM, then SIGKILL after the grace time), waits for it and removes the
  // document. Idempotent.
  void Close();

  // "" once the document is removed.
  const std::string& document_path() const { return document_path_; }

 private:
  explicit EngineInstance(InstanceOptions options) : options_(std::move(options)) {}
  base::Error ExitedAtStart(const base::ExitStatus& status) const;

  const InstanceOptions options_;
  std::string folder_;  // the private folder, made by us
  std::string document_path_;
  std::unique_ptr<base::ChildProcess> process_;
};

// Removes the document folders under `root` ("": the system's temporary folder) whose client is
// no longer running: what a client killed before its engine came up leaves behind. Folders of
// running clients, and anything not named as ours, stay. Failures are logged, not returned.
void SweepStaleDocuments(const std::string& root = "");

}  // namespace vantrel::vpn
