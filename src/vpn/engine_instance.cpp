#include "vpn/engine_instance.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"

namespace vantrel::vpn {
namespace {

using base::Error;

std::string TempRoot() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
}

}  // namespace

base::Result<std::unique_ptr<EngineInstance>> EngineInstance::Parse(const InstanceOptions& options, std::string_view document) {
  std::unique_ptr<EngineInstance> instance(new EngineInstance(options));
  if (options.config_dir.empty()) {
    std::string pattern = base::JoinPath(TempRoot(), "vantrel-engine-XXXXXX");
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) return base::SysErrorf(errno, "mkdtemp " + pattern);  // made 0700
    instance->private_dir_ = name.data();
    instance->document_path_ = base::JoinPath(instance->private_dir_, "engine.json");
  } else {
    instance->document_path_ =
        base::JoinPath(options.config_dir, "engine-" + base::HexLower(base::RandomBytes(8)) + ".json");
  }
  if (Error err = base::WriteFileAtomic(instance->document_path_, document, 0600)) return err;

  auto checked = RunToEnd(options.executable, {"check", "-c", instance->document_path_}, options.check_timeout);
  if (!checked.ok()) return checked.error();
  if (!checked->success) {
    return Error::New(checked->status + (checked->last_line.empty() ? "" : ": " + checked->last_line));
  }
  return instance;
}

EngineInstance::~EngineInstance() { Close(); }

Error EngineInstance::Create() {
  auto started = ChildProcess::Start(options_.executable, {"run", "-c", document_path_}, options_.echo_fd);
  if (!started.ok()) return started.error();
  process_ = std::move(*started);
  return {};
}

Error EngineInstance::ExitedAtStart(const std::string& status) const {
  std::string last = process_->LastLine();
  return Error::New("the engine exited at start: " + status + (last.empty() ? "" : ": " + last));
}

Error EngineInstance::WaitReady(const ReadyCheck& ready, base::Duration timeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  Error last;
  while (true) {
    if (auto status = process_->Exited()) {
      cancel();
      return ExitedAtStart(*status);
    }
    auto answer = ready(ctx);
    if (!answer.ok() && !ctx.Done()) {
      cancel();
      return answer.error();
    }
    if (answer.ok() && *answer) {
      cancel();
      return {};
    }
    if (!ctx.SleepFor(options_.poll_interval)) break;
  }
  cancel();
  // It may have ended during the last wait.
  if (auto status = process_->Exited()) return ExitedAtStart(*status);
  return Error::New("the engine's control API did not answer within " + FormatLimit(timeout));
}

Error EngineInstance::Settle(base::Duration settle) {
  if (auto status = process_->Wait(settle, options_.poll_interval)) return ExitedAtStart(*status);
  return {};
}

void EngineInstance::Close() {
  if (process_) {
    process_->Terminate(options_.stop_grace);
    process_.reset();
  }
  if (!document_path_.empty()) {
    if (Error err = base::RemoveFile(document_path_); err && !base::IsNotExist(err)) {
      base::log::Printf("vpn: %s", {err.text()});
    }
    document_path_.clear();
  }
  if (!private_dir_.empty()) {
    ::rmdir(private_dir_.c_str());
    private_dir_.clear();
  }
}

}  // namespace vantrel::vpn
