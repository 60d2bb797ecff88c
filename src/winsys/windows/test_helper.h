// Test support: winsys_windows_helper.exe (test_helper.cpp), built beside the test programs, plays
// another process in the Windows platform tests; its answer is its exit code.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/system.h"
#include "base/win32.h"

namespace vantrel::winsys::testing {

// The modes, each followed by an instance name where it takes one.
constexpr std::string_view kTakeMode = "take";  // takes the instance and gives it up again
constexpr std::string_view kAskMode = "ask";    // asks the running instance to show its window: 0
constexpr std::string_view kFindMode = "find";  // the running instance's process, or 0
constexpr std::string_view kElevationMode = "elevation";

// The answers of "take".
constexpr DWORD kHelperFirst = 10;
constexpr DWORD kHelperSecond = 11;

// The answers of "elevation", which tells what Elevated() says.
constexpr DWORD kHelperNotElevated = 20;
constexpr DWORD kHelperElevated = 21;

// With these variables set the helper, whatever its arguments, writes them (UTF-8, each ended by a
// line feed) to the file the first names, then sets the event the second names: it plays a program
// that something else starts, such as the shell's opener.
constexpr const wchar_t* kRecordFileVariable = L"VANTREL_TEST_RECORD_FILE";
constexpr const wchar_t* kRecordedEventVariable = L"VANTREL_TEST_RECORDED_EVENT";

constexpr DWORD kHelperTimeoutMs = 20000;

// The folder of this test program, with a trailing backslash.
inline std::wstring ProgramFolder() {
  auto self = base::RunningExecutable();
  if (!self.ok()) return {};
  std::wstring path(self->begin(), self->end());  // the build folder's path is ASCII
  return path.substr(0, path.find_last_of(L"\\/") + 1);
}

inline std::wstring HelperPath() { return ProgramFolder() + L"winsys_windows_helper.exe"; }

// The answer of a helper that could not start (kNoAnswer) or did not end in time (kLateAnswer).
constexpr int kNoAnswer = -1;
constexpr int kLateAnswer = -2;

// Waits for a started helper to end: its exit code, or kLateAnswer.
inline int AwaitHelper(HANDLE process) {
  if (::WaitForSingleObject(process, kHelperTimeoutMs) != WAIT_OBJECT_0) {
    ::TerminateProcess(process, 1);
    return kLateAnswer;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process, &code);
  return static_cast<int>(code);
}

// Runs the helper in `mode` with an ASCII `name` to its end, with `token` (a primary token) or else
// this process's: its exit code, kNoAnswer or kLateAnswer.
inline int RunHelper(std::string_view mode, std::string_view name = {}, HANDLE token = nullptr) {
  const std::wstring program = HelperPath();
  std::wstring commandLine = L"\"" + program + L"\" " + std::wstring(mode.begin(), mode.end()) + L" " +
                             std::wstring(name.begin(), name.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started{};
  const BOOL created = token != nullptr
                          ? ::CreateProcessAsUserW(token, program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                                                   0, nullptr, nullptr, &startup, &started)
                          : ::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                             nullptr, &startup, &started);
  if (!created) {
    return kNoAnswer;
  }
  const base::UniqueHandle process(started.hProcess);
  const base::UniqueHandle thread(started.hThread);
  return AwaitHelper(process.get());
}

}  // namespace vantrel::winsys::testing
