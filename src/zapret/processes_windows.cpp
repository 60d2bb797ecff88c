// The runner's process layer on Windows: a Toolhelp snapshot for the process list, TerminateProcess
// to end one, and cmd.exe for strategy files.
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "base/utf16.h"
#include "base/win32.h"
#include "zapret/processes.h"

namespace vantrel::zapret {
namespace {

using base::Error;
using base::LastSystemError;
using base::UniqueHandle;
using base::WaitMilliseconds;

// The longest path the system's file names allow, in UTF-16 units.
constexpr DWORD kLongestPath = 32768;
// The exit code of an engine ended here (as the system's own task list ends one).
constexpr UINT kEndedExitCode = 1;

// The image path of a process; "" when it cannot be read (gone, or not ours to ask).
std::string ImagePath(DWORD pid) {
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return "";
  std::vector<wchar_t> buffer(kLongestPath);
  DWORD length = kLongestPath;
  if (!::QueryFullProcessImageNameW(process.get(), 0, buffer.data(), &length)) return "";
  return base::FromUTF16(std::wstring_view(buffer.data(), length));
}

// Calls `visit` for each process of a fresh snapshot, in the system's order.
template <class Visit>
Error WalkProcesses(Visit visit) {
  UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return LastSystemError("CreateToolhelp32Snapshot");
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  if (!::Process32FirstW(snapshot.get(), &entry)) return LastSystemError("Process32FirstW");
  do {
    visit(entry);
  } while (::Process32NextW(snapshot.get(), &entry));
  return {};
}

// A long name for each part of `path` that has a short 8.3 one, as image paths are written; the
// path as it is when it does not exist.
std::wstring LongForm(const std::wstring& path) {
  std::vector<wchar_t> buffer(kLongestPath);
  const DWORD length = ::GetLongPathNameW(path.c_str(), buffer.data(), kLongestPath);
  if (length == 0 || length >= kLongestPath) return path;
  return std::wstring(buffer.data(), length);
}

// The creation time of a process, to tell it from an older one whose id the system reused.
std::optional<ULONGLONG> CreationTime(DWORD pid) {
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!process || !::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return std::nullopt;
  return (ULONGLONG{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

// The processes `root` started, and those they started, created after it: a parent id alone may
// name a process long gone whose id `root` now has.
std::vector<DWORD> Descendants(DWORD root) {
  const std::optional<ULONGLONG> root_created = CreationTime(root);
  if (!root_created) return {};
  std::vector<std::pair<DWORD, DWORD>> links;  // (process, parent)
  WalkProcesses([&](const PROCESSENTRY32W& entry) { links.emplace_back(entry.th32ProcessID, entry.th32ParentProcessID); });
  std::set<DWORD> family = {root};
  std::vector<DWORD> found;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, parent] : links) {
      if (family.contains(pid) || !family.contains(parent)) continue;
      const std::optional<ULONGLONG> created = CreationTime(pid);
      if (!created || *created < *root_created) continue;
      family.insert(pid);
      found.push_back(pid);
      grew = true;
    }
  }
  return found;
}

// The interpreter's path: a bare name means the one in the system folder, never one that happens
// to lie in the current folder.
base::Result<std::string> InterpreterPath(const std::string& interpreter) {
  if (interpreter.find_first_of("\\/:") != std::string::npos) return interpreter;
  wchar_t system_dir[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(system_dir, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return LastSystemError("GetSystemDirectoryW");
  return base::FromUTF16(std::wstring_view(system_dir, length)) + "\\" + interpreter;
}

}  // namespace

const char* const kDefaultInterpreter = "cmd.exe";

base::Result<std::vector<ProcessEntry>> ListProcesses() {
  std::vector<ProcessEntry> processes;
  const Error err = WalkProcesses([&](const PROCESSENTRY32W& entry) {
    processes.push_back({entry.th32ProcessID, base::FromUTF16(entry.szExeFile), ImagePath(entry.th32ProcessID)});
  });
  if (err) return err;
  return processes;
}

base::Result<std::string> ComparablePath(const std::string& path) {
  auto wide = base::ToUTF16(path);
  if (!wide.ok()) return wide.error();
  std::vector<wchar_t> buffer(kLongestPath);
  const DWORD length = ::GetFullPathNameW(wide->c_str(), kLongestPath, buffer.data(), nullptr);
  if (length == 0 || length >= kLongestPath) return LastSystemError("GetFullPathNameW " + path);
  std::wstring full = LongForm(std::wstring(buffer.data(), length));
  ::CharLowerBuffW(full.data(), static_cast<DWORD>(full.size()));
  // "c:\" keeps its separator; any other folder is written without a trailing one.
  while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
  return base::FromUTF16(full);
}

Error EndProcess(base::ProcessId pid, base::Duration wait) {
  if (pid <= 0 || pid > static_cast<base::ProcessId>(UINT32_MAX)) return {};  // names no process
  // SYNCHRONIZE as well: the wait needs it.
  UniqueHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process) return ::GetLastError() == ERROR_INVALID_PARAMETER ? Error() : LastSystemError("OpenProcess " + std::to_string(pid));
  // A process already on its way out refuses to be ended again; it counts as ended.
  if (!::TerminateProcess(process.get(), kEndedExitCode) && ::WaitForSingleObject(process.get(), 0) != WAIT_OBJECT_0) {
    return LastSystemError("TerminateProcess " + std::to_string(pid));
  }
  ::WaitForSingleObject(process.get(), WaitMilliseconds(wait));
  return {};
}

ScriptRun RunScript(const ScriptCall& call) {
  auto interpreter = InterpreterPath(call.interpreter);
  if (!interpreter.ok()) return {interpreter.error(), ""};
  base::ChildOptions options;
  options.environment = call.environment;
  options.working_dir = call.dir;
  // Everything the interpreter printed is in the pipe by the time it ends; only the engine, which
  // holds the pipe from then on, could add more.
  options.output_grace = base::Duration::zero();
  auto child = base::ChildProcess::Start(*interpreter, {"/d", "/s", "/c", call.file}, options);
  if (!child.ok()) return {child.error(), ""};
  auto status = (*child)->Wait(call.limit);
  if (!status) {
    // The family first, while the interpreter still holds its id.
    const std::vector<DWORD> started = Descendants(static_cast<DWORD>((*child)->pid()));
    (*child)->Terminate(base::Duration::zero());
    for (DWORD pid : started) EndProcess(pid, base::Duration::zero());
    return {Error::Errorf("командный интерпретатор не завершился за %s", {base::FormatDuration(call.limit)}),
            (*child)->Output()};
  }
  if (!status->Success()) return {Error::New(status->Text()), (*child)->Output()};
  return {{}, (*child)->Output()};
}

}  // namespace vantrel::zapret
