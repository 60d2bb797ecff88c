/*
 * Carries one engine run from a document on disk to a running process and back to nothing. Write
 * makes the private folder and the file, Check and Create hand that file's path to the executable,
 * and WaitReady or Settle then watches the process. Create must come before those two, since they
 * use the process it stores, and RemoveDocument must come after Check and Create, since it clears
 * the path they pass on. Close undoes whatever was reached and also runs from the destructor.
 * SweepStaleDocuments works apart from any instance, going by folder names alone.
 */
#include "vpn/engine_instance.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/crypto.h"
#include "base/files.h"
#include "base/time.h"
#include "base/log.h"

namespace vantrel::vpn {
namespace {

namespace fs = std::filesystem;
using base::Error;

// A private folder is "vantrel-engine-<client's process id>-<12 hexadecimal digits>".
constexpr std::string_view kFolderPrefix = "vantrel-engine-";
constexpr size_t kFolderRandomBytes = 6;

Error FileSystemError(const std::error_code& code, const std::string& what) { return base::SysErrorf(code.value(), what); }

// A given folder is not checked here; if it is missing, creating the private folder inside it
// fails and reports that.
base::Result<fs::path> DocumentsRoot(const std::string& documents_dir) {
  if (!documents_dir.empty()) return fs::path(documents_dir);
  std::error_code code;
  fs::path temp = fs::temp_directory_path(code);
  if (code) return FileSystemError(code, "temporary folder");
  return temp;
}

base::Result<std::string> MakePrivateFolder(const std::string& documents_dir) {
  auto root = DocumentsRoot(documents_dir);
  if (!root.ok()) return root.error();
  const std::string owner = std::to_string(base::CurrentProcessId());
  // A name already taken is tried again; twelve random digits make that rare.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // For process 4242 the name could be "vantrel-engine-4242-0a1b2c3d4e5f": six random bytes give
    // twelve digits. OwnerOf takes this form apart again, so the two must change together.
    const fs::path folder =
        *root / (std::string(kFolderPrefix) + owner + "-" + base::HexLower(base::RandomBytes(kFolderRandomBytes)));
    std::error_code code;
    // False without an error code means the folder already exists. It may belong to someone else,
    // so it is never reused and another name is drawn.
    if (!fs::create_directory(folder, code)) {
      if (code) return FileSystemError(code, "mkdir " + folder.string());
      continue;
    }
    // Creation leaves the mode to the umask, so it is narrowed to the owner here, before any
    // document is written inside.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, code);
    if (code) {
      fs::remove(folder, code);
      return FileSystemError(code, "chmod " + folder.string());
    }
    return folder.string();
  }
  return Error::New("каждое выбранное имя папки уже занято");
}

// The owner of a folder named as ours, or nothing for any other name.
std::optional<base::ProcessId> OwnerOf(std::string_view name) {
  if (!name.starts_with(kFolderPrefix)) return std::nullopt;
  name.remove_prefix(kFolderPrefix.size());
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view random = name.substr(dash + 1);
  // Only lowercase digits pass, as HexLower writes them; a near match must not lead to a deletion.
  if (random.size() != 2 * kFolderRandomBytes || random.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return std::nullopt;
  }
  base::ProcessId owner = 0;
  // The number has to fill everything up to the dash: "4242" gives 4242, while "42x", an empty
  // part or a value too large for the type is turned down.
  auto [end, failed] = std::from_chars(name.data(), name.data() + dash, owner);
  if (failed != std::errc() || end != name.data() + dash || owner <= 0) return std::nullopt;
  return owner;
}

bool IsRealFolder(const fs::directory_entry& entry) {
  std::error_code code;
  // The link itself is examined, not its target, so a symbolic link with a matching name is left
  // alone. A failed lookup also counts as no folder.
  return entry.symlink_status(code).type() == fs::file_type::directory;
}

void RemoveFolder(const std::string& folder) {
  std::error_code code;
  fs::remove_all(folder, code);
  if (code) base::log::Printf("vpn: не удалось убрать папку конфигурации ядра %s: %s", {folder, code.message()});
}

}  // namespace

base::Result<std::unique_ptr<EngineInstance>> EngineInstance::Write(const InstanceOptions& options, std::string_view document) {
  std::unique_ptr<EngineInstance> instance(new EngineInstance(options));
  auto folder = MakePrivateFolder(options.documents_dir);
  if (!folder.ok()) return Error::Errorf("vpn: не удалось записать конфигурацию ядра: %w", {folder.error()});
  // Recorded before the file is written: if that write fails, destroying the instance removes the
  // folder.
  instance->folder_ = *folder;
  instance->document_path_ = base::JoinPath(*folder, "engine.json");
  if (Error err = base::WriteFileAtomic(instance->document_path_, document, 0600)) {
    return Error::Errorf("vpn: не удалось записать конфигурацию ядра: %w", {err});
  }
  return instance;
}

EngineInstance::~EngineInstance() { Close(); }

Error EngineInstance::Check() {
  auto checked = base::RunToEnd(options_.executable, {"check", "-c", document_path_}, options_.check_timeout);
  // No result means the engine gave no verdict on the document, so these errors lack the
  // DocumentRefused mark and the caller does not report them as a refusal.
  if (!checked.ok()) {
    if (base::IsNotExist(checked.error())) return Error::Errorf("vpn: ядро не найдено: %w", {checked.error()});
    return Error::Errorf("vpn: ядро не проверило конфигурацию: %w", {checked.error()});
  }
  if (checked->status.Success()) return {};
  std::string text = checked->status.Text();
  if (!checked->last_line.empty()) text += ": " + checked->last_line;
  return Error::WithPayload(std::move(text), DocumentRefused{});
}

// Success says only that the process was started; WaitReady or Settle finds out whether it stays
// up.
Error EngineInstance::Create() {
  auto started = base::ChildProcess::Start(options_.executable, {"run", "-c", document_path_},
                                           base::ChildOptions{.echo_output = options_.echo_output});
  if (!started.ok()) return started.error();
  process_ = std::move(*started);
  return {};
}

Error EngineInstance::ExitedAtStart(const base::ExitStatus& status) const {
  std::string last = process_->LastLine();
  return Error::New("ядро завершилось при запуске: " + status.Text() + (last.empty() ? "" : ": " + last));
}

Error EngineInstance::WaitReady(const ReadyCheck& ready, base::Duration timeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  // With the defaults the pauses run 5, 10, 20, 40 and then 50 ms; a poll_interval below 5 ms is
  // used from the start.
  base::Duration pause = std::min(options_.first_poll_interval, options_.poll_interval);
  while (true) {
    // Looked at before asking `ready`, so a dead engine is reported with its exit status and last
    // line.
    if (auto status = process_->Exited()) {
      cancel();
      return ExitedAtStart(*status);
    }
    auto answer = ready(ctx);
    // An error that comes once the time is up is not passed on, as the timeout itself may have
    // caused it; the message after the loop is used instead.
    if (!answer.ok() && !ctx.Done()) {
      cancel();
      return answer.error();
    }
    if (answer.ok() && *answer) {
      cancel();
      return {};
    }
    if (!ctx.SleepFor(pause)) break;
    pause = std::min(2 * pause, options_.poll_interval);
  }
  cancel();
  // It may have ended during the last wait.
  if (auto status = process_->Exited()) return ExitedAtStart(*status);
  return Error::New("API управления ядра не ответил за " + base::FormatDuration(timeout));
}

Error EngineInstance::Settle(base::Duration settle) {
  // Here a status is the bad outcome: the process ended before `settle` had passed.
  if (auto status = process_->Wait(settle, options_.poll_interval)) return ExitedAtStart(*status);
  return {};
}

void EngineInstance::RemoveDocument() {
  if (folder_.empty()) return;
  RemoveFolder(folder_);
  // Cleared even if the removal failed, so a failure is logged once and not tried again.
  folder_.clear();
  document_path_.clear();
}

void EngineInstance::Close() {
  // The process is ended before its document goes, and the reset turns a second call into a no-op.
  if (process_) {
    process_->Terminate(options_.stop_grace);
    process_.reset();
  }
  RemoveDocument();
}

void SweepStaleDocuments(const std::string& root) {
  auto folder = DocumentsRoot(root);
  if (!folder.ok()) return;
  std::error_code code;
  // The error-code forms end the sweep quietly when the folder cannot be opened or read further.
  for (fs::directory_iterator it(*folder, code), end; !code && it != end; it.increment(code)) {
    std::optional<base::ProcessId> owner = OwnerOf(it->path().filename().string());
    if (!owner || !IsRealFolder(*it) || base::ProcessRunning(*owner)) continue;
    RemoveFolder(it->path().string());
  }
}

}  // namespace vantrel::vpn
