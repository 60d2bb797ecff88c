// The process facility on Windows.
//
// Every child joins one job object of the client's, made to end its processes when its last handle
// closes: the client holds that handle until it ends, however it ends, so its children end with it.
// A child is created suspended and resumed only once it is in the job, so it never runs untied.
// Only the child itself is tied (as the parent-death signal ties only the direct child on Linux):
// what it starts leaves the job silently, so an engine a script starts in the background outlives
// the client and a later run can take it over.
//
// Windows has no request to end that a program without a console can be sent: Terminate ends the
// process at once.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/process_output.h"
#include "base/utf16.h"
#include "base/win32.h"

namespace vantrel::base {
namespace {

constexpr DWORD kPipeBuffer = 64 * 1024;
// The exit code of a process this side ended (as the system's own task list ends one).
constexpr UINT kTerminatedExitCode = 1;
// Exit codes from here up are the system's status codes of a crash, shown in hexadecimal.
constexpr DWORD kFirstCrashCode = 0xC0000000;

Error StartFailed(Error cause) { return Error::Errorf("process: не удалось запустить программу: %w", {cause}); }

// The client's job. Never closed here: its handle closes when the client ends, taking the children.
struct ClientJob {
  HANDLE handle = nullptr;
  DWORD error = ERROR_SUCCESS;  // why there is none
};

ClientJob MakeClientJob() {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return {nullptr, ::GetLastError()};
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(job);
    return {nullptr, error};
  }
  return {job, ERROR_SUCCESS};
}

const ClientJob& TheClientJob() {
  static const ClientJob job = MakeClientJob();
  return job;
}

// --- Command line -----------------------------------------------------------------------------

// One argument as the C runtime splits a command line: quoted when it holds blanks or quotes,
// backslashes doubled before a quote (and before the closing one), a quote escaped.
std::wstring RuntimeQuoted(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

// One word of a cmd.exe command: quoted when it holds a blank or a character cmd acts on. cmd has
// no escape for a quote inside quotes; a file name never holds one.
std::wstring CommandQuoted(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t&|<>^(),;=") == std::wstring_view::npos) return std::wstring(arg);
  return L"\"" + std::wstring(arg) + L"\"";
}

bool IsCommandInterpreter(std::wstring_view program) {
  const size_t slash = program.find_last_of(L"\\/");
  const std::wstring_view name = slash == std::wstring_view::npos ? program : program.substr(slash + 1);
  return ::CompareStringOrdinal(name.data(), static_cast<int>(name.size()), L"cmd.exe", -1, TRUE) == CSTR_EQUAL;
}

bool IsCommandSwitch(std::wstring_view arg) {
  return ::CompareStringOrdinal(arg.data(), static_cast<int>(arg.size()), L"/c", -1, TRUE) == CSTR_EQUAL ||
         ::CompareStringOrdinal(arg.data(), static_cast<int>(arg.size()), L"/k", -1, TRUE) == CSTR_EQUAL;
}

// The command line that gives the program exactly `args`. Programs read it by the C runtime's rules,
// except cmd.exe: after /c (or /k) it takes the rest as one command, from which it strips the first
// and the last quote; so the words of the command are quoted for cmd and wrapped in one more pair.
std::wstring CommandLine(const std::wstring& program, const std::vector<std::wstring>& args) {
  std::wstring line = L"\"" + program + L"\"";
  const bool interpreter = IsCommandInterpreter(program);
  for (size_t i = 0; i < args.size(); ++i) {
    if (interpreter && IsCommandSwitch(args[i])) {
      line += L" " + args[i] + L" \"";
      for (size_t j = i + 1; j < args.size(); ++j) line += (j > i + 1 ? L" " : L"") + CommandQuoted(args[j]);
      return line + L"\"";
    }
    line += L" " + RuntimeQuoted(args[i]);
  }
  return line;
}

// --- Environment ------------------------------------------------------------------------------

// The name of "NAME=value"; a leading "=" belongs to the name (the system's "=C:" entries).
std::wstring_view NameOf(std::wstring_view entry) { return entry.substr(0, entry.find(L'=', 1)); }

int CompareNames(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE);
}

std::vector<std::wstring> ClientEnvironment() {
  std::vector<std::wstring> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += entries.back().size() + 1) entries.emplace_back(entry);
  ::FreeEnvironmentStringsW(block);
  return entries;
}

// The client's environment with `additions` on top (names compared ignoring case, as the system
// does), sorted by name as the system keeps it, as one block of NUL-ended entries.
std::wstring EnvironmentBlock(const std::vector<std::wstring>& additions) {
  std::vector<std::wstring> entries;
  for (std::wstring& entry : ClientEnvironment()) {
    const bool replaced = std::any_of(additions.begin(), additions.end(), [&](const std::wstring& added) {
      return CompareNames(NameOf(added), NameOf(entry)) == CSTR_EQUAL;
    });
    if (!replaced) entries.push_back(std::move(entry));
  }
  entries.insert(entries.end(), additions.begin(), additions.end());
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return CompareNames(NameOf(a), NameOf(b)) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const std::wstring& entry : entries) block += entry + L'\0';
  block += L'\0';
  if (entries.empty()) block += L'\0';
  return block;
}

// --- Handles given to the child ----------------------------------------------------------------

// The child's output: a pipe whose reading end (ours) allows overlapped reads, so that the reader
// can be stopped while it waits.
struct OutputPipe {
  UniqueHandle read;
  UniqueHandle write;  // inheritable
};

Result<OutputPipe> MakeOutputPipe() {
  static std::atomic<uint64_t> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\vantrel-output-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(serial++) + L"-" + std::to_wstring(::GetTickCount64());
  OutputPipe pipe;
  pipe.read = UniqueHandle(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, kPipeBuffer, 0, nullptr));
  if (!pipe.read) return LastSystemError("CreateNamedPipeW");
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  pipe.write = UniqueHandle(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!pipe.write) return LastSystemError("CreateFileW " + FromUTF16(name));
  return pipe;
}

Result<UniqueHandle> OpenEmptyInput() {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                   OPEN_EXISTING, 0, nullptr));
  if (!input) return LastSystemError("CreateFileW NUL");
  return input;
}

// Only the listed handles pass to the child, not every inheritable handle of the client (such as
// the output pipe of a child started at the same moment by another thread).
class InheritedHandles {
 public:
  explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  ~InheritedHandles() {
    if (ready_) ::DeleteProcThreadAttributeList(list());
  }

  Error Prepare() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) return LastSystemError("InitializeProcThreadAttributeList");
    ready_ = true;
    if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return LastSystemError("UpdateProcThreadAttribute");
    }
    return {};
  }

  LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  bool ready_ = false;
};

// --- Creation ----------------------------------------------------------------------------------

struct Launch {
  std::wstring program;
  std::wstring command_line;
  std::wstring environment;
  std::wstring working_dir;  // empty: the client's
};

Result<Launch> LaunchOf(const std::string& program, const std::vector<std::string>& args, const ChildOptions& options) {
  Launch launch;
  auto wide_program = ToUTF16(program);
  if (!wide_program.ok()) return wide_program.error();
  launch.program = *wide_program;
  std::vector<std::wstring> wide_args;
  for (const std::string& arg : args) {
    auto wide = ToUTF16(arg);
    if (!wide.ok()) return wide.error();
    wide_args.push_back(*wide);
  }
  launch.command_line = CommandLine(launch.program, wide_args);
  std::vector<std::wstring> additions;
  for (const std::string& entry : options.environment) {
    auto wide = ToUTF16(entry);
    if (!wide.ok()) return wide.error();
    additions.push_back(*wide);
  }
  launch.environment = EnvironmentBlock(additions);
  auto working_dir = ToUTF16(options.working_dir);
  if (!working_dir.ok()) return working_dir.error();
  launch.working_dir = *working_dir;
  return launch;
}

// Creates the process suspended, hidden, with the two handles as its standard streams. It leaves a
// job the client itself may run in where that job allows, so that it can join the client's own.
bool CreateSuspended(Launch& launch, HANDLE input, HANDLE output, InheritedHandles& inherited, PROCESS_INFORMATION& info) {
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = input;
  startup.StartupInfo.hStdOutput = output;
  startup.StartupInfo.hStdError = output;
  startup.lpAttributeList = inherited.list();
  const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT;
  auto create = [&](DWORD extra) {
    return ::CreateProcessW(launch.program.c_str(), launch.command_line.data(), nullptr, nullptr, TRUE, flags | extra,
                            launch.environment.data(), launch.working_dir.empty() ? nullptr : launch.working_dir.c_str(),
                            &startup.StartupInfo, &info) != 0;
  };
  if (create(CREATE_BREAKAWAY_FROM_JOB)) return true;
  return ::GetLastError() == ERROR_ACCESS_DENIED && create(0);
}

struct Created {
  UniqueHandle process;
  DWORD pid = 0;
  UniqueHandle output;  // the reading end of the child's output
};

Result<Created> CreateChild(const std::string& program, const std::vector<std::string>& args, const ChildOptions& options) {
  const ClientJob& job = TheClientJob();
  if (job.handle == nullptr) return StartFailed(SysErrorf(static_cast<int>(job.error), "CreateJobObjectW"));
  auto launch = LaunchOf(program, args, options);
  if (!launch.ok()) return StartFailed(Error::Errorf("fork/exec %s: %w", {program, launch.error()}));
  auto input = OpenEmptyInput();
  if (!input.ok()) return StartFailed(input.error());
  auto pipe = MakeOutputPipe();
  if (!pipe.ok()) return StartFailed(pipe.error());
  InheritedHandles inherited({input->get(), pipe->write.get()});
  if (Error err = inherited.Prepare()) return StartFailed(err);

  PROCESS_INFORMATION info{};
  if (!CreateSuspended(*launch, input->get(), pipe->write.get(), inherited, info)) {
    const DWORD error = ::GetLastError();
    const bool bad_dir = error == ERROR_DIRECTORY && !options.working_dir.empty();
    return StartFailed(SysErrorf(static_cast<int>(error), bad_dir ? "chdir " + options.working_dir : "fork/exec " + program));
  }
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  if (!::AssignProcessToJobObject(job.handle, process.get())) {
    const Error err = LastSystemError("AssignProcessToJobObject " + program);
    ::TerminateProcess(process.get(), kTerminatedExitCode);
    ::WaitForSingleObject(process.get(), INFINITE);
    return StartFailed(err);
  }
  ::ResumeThread(thread.get());
  return Created{std::move(process), info.dwProcessId, std::move(pipe->read)};
}

void Echo(std::string_view rest) {
  HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  while (!rest.empty()) {
    DWORD written = 0;
    if (!::WriteFile(error, rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr) || written == 0) return;
    rest.remove_prefix(written);
  }
}

}  // namespace

struct ChildProcess::Impl {
  Impl(Created created, const ChildOptions& options)
      : process(std::move(created.process)),
        pid(created.pid),
        output_grace(options.output_grace),
        pipe(std::move(created.output)),
        stop_reader(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        read_done(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    reader = std::thread([this, echo = options.echo_output] { ReadOutput(echo); });
  }

  ~Impl() {
    if (!Exited()) {
      ::TerminateProcess(process.get(), kTerminatedExitCode);
      Wait(std::chrono::hours(1));
    }
    FinishOutput();
  }

  // Reads until the child and everything that inherited the pipe closed it, or until told to stop;
  // a stop still takes what is waiting in the pipe.
  void ReadOutput(bool echo) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = read_done.get();
    while (true) {
      const std::optional<DWORD> got = ReadOnce(overlapped, stop_reader.get());
      if (!got) break;
      Keep(std::string_view(buffer, *got), echo);
    }
    for (DWORD waiting = 0; ::PeekNamedPipe(pipe.get(), nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0;) {
      const std::optional<DWORD> got = ReadOnce(overlapped, nullptr);
      if (!got || *got == 0) break;
      Keep(std::string_view(buffer, *got), echo);
    }
    pipe.reset();
    output.MarkEnded();
  }

  // One read into `buffer`: the bytes read, or nothing at the end of the output or on `stop`.
  std::optional<DWORD> ReadOnce(OVERLAPPED& overlapped, HANDLE stop) {
    DWORD got = 0;
    if (!::ReadFile(pipe.get(), buffer, sizeof(buffer), nullptr, &overlapped)) {
      if (::GetLastError() != ERROR_IO_PENDING) return std::nullopt;
      if (stop != nullptr) {
        const HANDLE events[2] = {overlapped.hEvent, stop};
        if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
          ::CancelIoEx(pipe.get(), &overlapped);
          if (::GetOverlappedResult(pipe.get(), &overlapped, &got, TRUE) && got > 0) return got;
          return std::nullopt;
        }
      }
    }
    if (!::GetOverlappedResult(pipe.get(), &overlapped, &got, TRUE)) return std::nullopt;
    return got;
  }

  void Keep(std::string_view bytes, bool echo) {
    if (echo) Echo(bytes);
    output.Append(bytes);
  }

  // After the end: the reader drains what is left and stops at the end of the output; a program
  // the child left running with the pipe keeps it at most `output_grace`.
  void FinishOutput() {
    if (!reader.joinable()) return;
    output.AwaitEnd(output_grace);
    ::SetEvent(stop_reader.get());
    reader.join();
  }

  std::optional<ExitStatus> Exited() {
    if (status) return status;
    if (::WaitForSingleObject(process.get(), 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    status = ::GetExitCodeProcess(process.get(), &code)
                 ? ExitStatus{ExitStatus::Kind::kExited, static_cast<int>(code)}
                 : ExitStatus{};
    FinishOutput();  // so that Output() holds everything it printed
    return status;
  }

  std::optional<ExitStatus> Wait(Duration timeout) {
    ::WaitForSingleObject(process.get(), WaitMilliseconds(timeout));
    return Exited();
  }

  const UniqueHandle process;
  const DWORD pid;
  const Duration output_grace;
  std::optional<ExitStatus> status;  // set once ended
  UniqueHandle pipe;                 // the reader's
  const UniqueHandle stop_reader;    // set: the reader stops
  const UniqueHandle read_done;      // the reader's overlapped reads complete here
  char buffer[4096] = {};            // the reader's
  std::thread reader;
  CollectedOutput output;
};

ProcessId CurrentProcessId() { return ::GetCurrentProcessId(); }

bool ProcessRunning(ProcessId pid) {
  if (pid <= 0 || pid > static_cast<ProcessId>(UINT32_MAX)) return false;
  UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  // Another user's process cannot be opened, but it exists.
  if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;
  return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

std::string ExitStatus::Text() const {
  switch (kind) {
    case Kind::kExited: {
      const auto raw = static_cast<DWORD>(code);
      if (raw < kFirstCrashCode) return "код выхода " + std::to_string(raw);
      char hex[16];
      std::snprintf(hex, sizeof(hex), "0x%08lX", static_cast<unsigned long>(raw));
      return "код выхода " + std::string(hex);
    }
    case Kind::kSignaled:
      return "сигнал " + std::to_string(code);
    case Kind::kUnknown:
      break;
  }
  return "код выхода неизвестен";
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const std::string& program, const std::vector<std::string>& args,
                                                          const ChildOptions& options) {
  auto created = CreateChild(program, args, options);
  if (!created.ok()) return created.error();
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::make_unique<Impl>(std::move(*created), options)));
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() = default;

ProcessId ChildProcess::pid() const { return impl_->pid; }

std::optional<ExitStatus> ChildProcess::Exited() { return impl_->Exited(); }

// The system wakes the wait at the end; there is nothing to poll.
std::optional<ExitStatus> ChildProcess::Wait(Duration timeout, Duration /*poll*/) { return impl_->Wait(timeout); }

ExitStatus ChildProcess::Terminate(Duration /*grace*/) {
  if (auto ended = Exited()) return *ended;
  ::TerminateProcess(impl_->process.get(), kTerminatedExitCode);
  return impl_->Wait(std::chrono::hours(1)).value_or(ExitStatus{ExitStatus::Kind::kExited, kTerminatedExitCode});
}

std::string ChildProcess::Output() const {
  return impl_->output.Text();
}

}  // namespace vantrel::base
