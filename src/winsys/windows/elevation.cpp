// Rights, identity and host facts on Windows, and the relaunch through the system's consent prompt.
#include <windows.h>

#include <sddl.h>
#include <shellapi.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/system.h"
#include "base/utf16.h"
#include "base/win32.h"
#include "winsys/common/relaunch.h"
#include "winsys/winsys.h"

namespace vantrel::winsys {

using base::UniqueHandle;

namespace {

// Where libraries may come from: the system folder and the folders the program adds itself.
constexpr DWORD kDllSearchFolders = LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_USER_DIRS;
constexpr USHORT kMachineARM64 = 0xAA64;  // IMAGE_FILE_MACHINE_ARM64
// ShellExecuteW answers failure with a value up to this one.
constexpr INT_PTR kShellExecuteHighestFailure = 32;

using IsWow64Process2Call = BOOL(WINAPI*)(HANDLE process, USHORT* processMachine, USHORT* nativeMachine);
using SetDefaultDllDirectoriesCall = BOOL(WINAPI*)(DWORD directoryFlags);

base::Result<UniqueHandle> OpenOwnToken() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return base::LastSystemError("OpenProcessToken");
  return UniqueHandle(token);
}

// The arguments this process was started with, less the program's name.
base::Result<std::vector<std::string>> OwnArguments() {
  int count = 0;
  wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (arguments == nullptr) return base::LastSystemError("CommandLineToArgvW");
  std::vector<std::string> own;
  for (int i = 1; i < count; ++i) own.push_back(base::FromUTF16(arguments[i]));
  ::LocalFree(arguments);
  return own;
}

// The current folder; empty when it cannot be read.
std::wstring WorkingDir() {
  const DWORD size = ::GetCurrentDirectoryW(0, nullptr);
  if (size == 0) return {};
  std::wstring folder(size, L'\0');
  const DWORD length = ::GetCurrentDirectoryW(size, folder.data());
  if (length == 0 || length >= size) return {};
  folder.resize(length);
  return folder;
}

// A kernel32 entry point that older systems lack, looked up in the copy in the system folder.
FARPROC Kernel32Function(const char* name) {
  const HMODULE kernel32 = ::LoadLibraryExW(L"kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return kernel32 != nullptr ? ::GetProcAddress(kernel32, name) : nullptr;
}

template <class Call>
Call Kernel32Call(const char* name) {
  return reinterpret_cast<Call>(reinterpret_cast<void*>(Kernel32Function(name)));
}

}  // namespace

bool Elevated() {
  auto token = OpenOwnToken();
  if (!token.ok()) return false;
  TOKEN_ELEVATION elevation{};
  DWORD bytes = 0;
  return ::GetTokenInformation(token->get(), TokenElevation, &elevation, sizeof(elevation), &bytes) &&
         elevation.TokenIsElevated != 0;
}

base::Result<std::string> CurrentUserSID() {
  auto record = base::CurrentUserRecord();
  if (!record.ok()) return record.error();
  const auto* user = reinterpret_cast<const TOKEN_USER*>(record->data());
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) return base::LastSystemError("ConvertSidToStringSidW");
  std::string sid = base::FromUTF16(text);
  ::LocalFree(text);
  return sid;
}

base::Error RelaunchElevated() {
  auto program = base::RunningExecutable();
  if (!program.ok()) {
    return base::Error::Errorf("winsys: не удалось определить путь к программе: %w", {program.error()});
  }
  auto sid = CurrentUserSID();
  auto arguments = OwnArguments();
  if (!arguments.ok()) return arguments.error();
  auto file = base::ToUTF16(*program);
  if (!file.ok()) return file.error();
  auto parameters = base::ToUTF16(relaunchArguments(*arguments, sid.ok() ? *sid : ""));
  if (!parameters.ok()) return parameters.error();
  const std::wstring folder = WorkingDir();

  const HINSTANCE started = ::ShellExecuteW(nullptr, L"runas", file->c_str(), parameters->c_str(),
                                            folder.empty() ? nullptr : folder.c_str(), SW_SHOWNORMAL);
  const INT_PTR answer = reinterpret_cast<INT_PTR>(started);
  if (answer > kShellExecuteHighestFailure) return {};
  // The system's error number tells a declined prompt (1223) apart; the answer is an older shell code.
  const DWORD code = ::GetLastError();
  return base::SysErrorf(code != ERROR_SUCCESS ? static_cast<int>(code) : static_cast<int>(answer),
                         "ShellExecuteW runas");
}

bool IsElevationDeclined(const base::Error& err) {
  const base::SysError* system = err.As<base::SysError>();
  return system != nullptr && (system->code == ERROR_ACCESS_DENIED || system->code == ERROR_CANCELLED);
}

bool HostIsARM64() {
  const auto isWow64Process2 = Kernel32Call<IsWow64Process2Call>("IsWow64Process2");
  if (isWow64Process2 == nullptr) return false;  // older than Windows 10 1511: no ARM64 there
  USHORT processMachine = 0;
  USHORT nativeMachine = 0;
  return isWow64Process2(::GetCurrentProcess(), &processMachine, &nativeMachine) && nativeMachine == kMachineARM64;
}

// Looked up at run time: Windows 7 has the call only with its loader update installed.
base::Error HardenDLLSearch() {
  const auto setDefaultDllDirectories = Kernel32Call<SetDefaultDllDirectoriesCall>("SetDefaultDllDirectories");
  if (setDefaultDllDirectories == nullptr) return base::SysErrorf(ERROR_PROC_NOT_FOUND, "SetDefaultDllDirectories");
  if (!setDefaultDllDirectories(kDllSearchFolders)) return base::LastSystemError("SetDefaultDllDirectories");
  return {};
}

}  // namespace vantrel::winsys
