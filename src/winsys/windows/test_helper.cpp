// Plays another process in the Windows platform tests; test_helper.h gives its modes and answers.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/utf16.h"
#include "winsys/windows/instance.h"
#include "winsys/windows/test_helper.h"
#include "winsys/winsys.h"

namespace {

namespace winsys = vantrel::winsys;
namespace helper = vantrel::winsys::testing;

constexpr int kUsage = 2;

// The value of an environment variable; empty when it is not set.
std::wstring Variable(const wchar_t* name) {
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  value.resize(::GetEnvironmentVariableW(name, value.data(), size));
  return value;
}

// Writes the arguments this process was given, as the system splits its command line, to `file`,
// then sets the event named `recorded`.
int RecordArguments(const std::wstring& file, const std::wstring& recorded) {
  int count = 0;
  wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (arguments == nullptr) return 1;
  {
    std::ofstream out(std::filesystem::path(file), std::ios::binary);
    for (int i = 1; i < count; ++i) out << vantrel::base::FromUTF16(arguments[i]) << '\n';
  }
  ::LocalFree(arguments);
  const HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, recorded.c_str());
  if (event == nullptr) return 1;
  ::SetEvent(event);
  ::CloseHandle(event);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::wstring recordFile = Variable(helper::kRecordFileVariable);
  if (!recordFile.empty()) return RecordArguments(recordFile, Variable(helper::kRecordedEventVariable));

  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (argc == 2 && mode == helper::kElevationMode) {
    return static_cast<int>(winsys::Elevated() ? helper::kHelperElevated : helper::kHelperNotElevated);
  }
  const char* name = argc == 3 ? argv[2] : nullptr;
  if (name != nullptr && mode == helper::kTakeMode) {
    const winsys::InstanceLock lock = winsys::SingleInstance(name, [] {});
    lock.release();
    return static_cast<int>(lock.first ? helper::kHelperFirst : helper::kHelperSecond);
  }
  if (name != nullptr && mode == helper::kAskMode) {
    winsys::AskRunningInstanceToShowWindow(name);
    return 0;
  }
  if (name != nullptr && mode == helper::kFindMode) return static_cast<int>(winsys::runningInstanceProcess(name));
  std::fprintf(stderr, "usage: %s take NAME | ask NAME | find NAME | elevation\n", argv[0]);
  return kUsage;
}
