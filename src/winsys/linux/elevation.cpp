// Rights, identity and host facts on Linux. The elevated relaunch goes through pkexec, the
// desktop's standard privilege prompt.
#include "winsys/linux/elevation.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "winsys/common/relaunch.h"
#include "winsys/linux/elevated_session.h"
#include "winsys/linux/fd.h"
#include "winsys/linux/programs.h"
#include "winsys/winsys.h"

namespace vantrel::winsys {
namespace {

// pkexec's answers when it did not run the program.
constexpr int kPromptDismissed = 126;
constexpr int kPromptFailed = 127;  // not authorised, no way to ask, or any other error: its text tells
// How pkexec says that polkit refused the person.
constexpr std::string_view kNotAuthorized = "Not authorized";
// How much of the prompt's own words the relaunch's error carries.
constexpr size_t kPromptTextLimit = 4096;

// How the prompt ended, carried by the relaunch's error.
struct PromptOutcome {
  base::ExitStatus status;
  bool declined = false;  // the person dismissed the prompt, or was not allowed
};

// The flag that passes a session folder on to the elevated start (the client's command line).
constexpr const char* kSessionFlag = "-elevated-env";

// pkexec ends its program when its parent ends, and refuses to start without a parent, so the
// parent must outlive the client: a shell started on its own. The shell passes our descriptor 3
// to pkexec and closes its own copy; pkexec keeps it until it runs the program (it marks every
// inherited descriptor close-on-exec) or gives up. Its end on our side tells that the person has
// answered. The program and its arguments reach pkexec as positional parameters, never parsed.
constexpr const char* kPromptParentScript = R"("$@" & exec 3>&-; wait $!)";

bool EffectiveNetworkAdmin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, sets) != 0) return false;
  return (sets[CAP_TO_INDEX(CAP_NET_ADMIN)].effective & CAP_TO_MASK(CAP_NET_ADMIN)) != 0;
}

// The arguments this process was started with, less the program's name.
base::Result<std::vector<std::string>> OwnArguments() {
  auto cmdline = base::ReadFile("/proc/self/cmdline");
  if (!cmdline.ok()) return cmdline.error();
  std::vector<std::string> arguments = base::Split(*cmdline, std::string_view("\0", 1));
  if (!arguments.empty() && arguments.back().empty()) arguments.pop_back();  // after the last terminator
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return arguments;
}

// The first line with text in what the prompt wrote to `output` (a file), at most the limit.
std::string FirstLineOf(int output) {
  std::string text(kPromptTextLimit, '\0');
  const ssize_t got = ::pread(output, text.data(), text.size(), 0);
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  for (const std::string& line : base::Split(text, "\n")) {
    if (!base::IsBlank(line)) return std::string(base::TrimSpace(line));
  }
  return {};
}

// Blocks until nobody holds the other end of the pipe.
void WaitForClose(int read_end) {
  char byte = 0;
  while (true) {
    const ssize_t got = ::read(read_end, &byte, 1);
    if (got == 0 || (got < 0 && errno != EINTR)) return;
  }
}

// pkexec ends with 127 also when it could not ask at all (no authentication agent, no polkit): only
// its own words tell a refusal from a failure, which keeps them.
base::Error PromptError(const base::ExitStatus& status, const std::string& said) {
  const bool exited = status.kind == base::ExitStatus::Kind::kExited;
  if (exited && status.code == kPromptDismissed) {
    return base::Error::WithPayload("winsys: запрос прав администратора отклонён", PromptOutcome{status, true});
  }
  if (exited && status.code == kPromptFailed && said.find(kNotAuthorized) != std::string::npos) {
    return base::Error::WithPayload("winsys: запуск с правами администратора не разрешён", PromptOutcome{status, true});
  }
  std::string text = "winsys: перезапуск с правами администратора не удался: " + status.Text();
  if (!said.empty()) text += ": " + said;
  return base::Error::WithPayload(std::move(text), PromptOutcome{status, false});
}

}  // namespace

std::string personIdentity(uid_t real_uid, const char* pkexec_uid) {
  // Any process may set the variable; only a root process can have been started by pkexec.
  if (real_uid == 0 && pkexec_uid != nullptr) {
    if (const std::optional<uid_t> asking = parseUserNumber(pkexec_uid)) return std::to_string(*asking);
  }
  return std::to_string(real_uid);
}

base::Error relaunchThroughPrompt(const std::string& program, const std::vector<std::string>& arguments,
                                  base::Duration exit_grace) {
  const auto prompt = FindProgram("pkexec");
  if (!prompt) return base::Error::New("winsys: не найдена программа pkexec, которая запрашивает права администратора");
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return base::SysErrorf(errno, "pipe");
  UniqueFd answered(ends[0]);
  UniqueFd held(ends[1]);
  // The prompt's words, and afterwards those of the program it runs: a file that nobody needs to
  // read, so that the program never writes into a pipe whose reader has gone.
  UniqueFd said(::memfd_create("pkexec", MFD_CLOEXEC));
  if (!said) return base::SysErrorf(errno, "memfd_create");

  std::vector<std::string> shell_arguments = {"-c", kPromptParentScript, "sh", *prompt, program};
  shell_arguments.insert(shell_arguments.end(), arguments.begin(), arguments.end());
  auto parent = DetachedProcess::Start("/bin/sh", shell_arguments, held.get(), said.get());
  held.reset();
  if (!parent.ok()) return parent.error();

  WaitForClose(answered.get());
  const auto ended = parent->WaitFor(exit_grace);
  if (!ended || ended->Success()) return {};
  return PromptError(*ended, FirstLineOf(said.get()));
}

bool Elevated() { return ::geteuid() == 0 || EffectiveNetworkAdmin(); }

base::Result<std::string> CurrentUserSID() { return personIdentity(::getuid(), std::getenv("PKEXEC_UID")); }

base::Error RelaunchElevated() {
  auto program = RunningProgram();
  if (!program.ok()) return program.error();
  auto arguments = OwnArguments();
  if (!arguments.ok()) {
    return base::Error::Errorf("winsys: не удалось прочитать аргументы программы: %w", {arguments.error()});
  }
  auto identity = CurrentUserSID();
  std::vector<std::string> relaunched = relaunchArgumentList(*arguments, identity.ok() ? *identity : "");
  // Last, so that they count over any earlier ones.
  for (std::string& entry : sessionToPassOn()) {
    relaunched.emplace_back(kSessionFlag);
    relaunched.push_back(std::move(entry));
  }
  return relaunchThroughPrompt(*program, relaunched);
}

bool IsElevationDeclined(const base::Error& err) {
  const PromptOutcome* outcome = err.As<PromptOutcome>();
  return outcome != nullptr && outcome->declined;
}

bool HostIsARM64() {
  utsname host{};
  // The kernel's machine, which a 32-bit process on a 64-bit system sees too.
  return ::uname(&host) == 0 && std::string_view(host.machine).starts_with("aarch64");
}

// The dynamic loader never looks in the working folder on its own, and LD_LIBRARY_PATH is the
// person's own setting: nothing to restrict.
base::Error HardenDLLSearch() { return {}; }

}  // namespace vantrel::winsys
