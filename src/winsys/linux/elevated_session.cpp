#include "winsys/linux/elevated_session.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "base/files.h"
#include "base/text.h"

namespace vantrel::winsys {
namespace {

constexpr std::string_view kInstanceFolderVariable = "XDG_RUNTIME_DIR";

bool IsSessionVariable(std::string_view name) {
  return std::find(kSessionVariables.begin(), kSessionVariables.end(), name) != kSessionVariables.end();
}

// An absolute path none of whose parts is "." or "..".
bool IsPlainAbsolutePath(std::string_view path) {
  if (!path.starts_with('/')) return false;
  for (const std::string& part : base::Split(path, "/")) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

// `path` without the slashes at its end, which would make lstat follow a link.
std::string WithoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  return std::string(path);
}

base::Error Unfit(std::string_view entry, std::string_view why) {
  return base::Error::Errorf("winsys: папка сеанса %q не годится: %s", {entry, why});
}

base::Result<Person> LookUp(uid_t uid) {
  std::vector<char> buffer(16384);
  while (true) {
    passwd entry{};
    passwd* found = nullptr;
    const int code = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (code == ERANGE && buffer.size() < (size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (code != 0) return base::SysErrorf(code, "getpwuid_r");
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
      return base::Error::Errorf("winsys: нет пользователя с номером %d, который запросил повышение",
                                 {static_cast<int64_t>(uid)});
    }
    return Person{.uid = uid, .gid = found->pw_gid, .name = found->pw_name, .home = found->pw_dir};
  }
}

size_t ThreadCount() {
  std::error_code failure;
  const std::filesystem::directory_iterator tasks("/proc/self/task", failure);
  if (failure) return 0;
  return static_cast<size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

// This thread's capabilities become the network-admin one alone, kept across the programs it
// starts (the ambient set).
int KeepOnlyNetworkAdmin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
  __user_cap_data_struct& network = sets[CAP_TO_INDEX(CAP_NET_ADMIN)];
  network.effective = network.permitted = network.inheritable = CAP_TO_MASK(CAP_NET_ADMIN);
  if (::syscall(SYS_capset, &header, sets) != 0) return -1;
  return ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0);
}

}  // namespace

std::vector<std::string> sessionToPassOn() {
  std::vector<std::string> entries;
  for (std::string_view name : kSessionVariables) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value != nullptr && value[0] == '/') entries.push_back(std::string(name) + "=" + value);
  }
  return entries;
}

std::optional<uid_t> parseUserNumber(std::string_view text) {
  uint32_t number = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), number);
  // (uid_t)-1 is nobody's: the system calls read it as "leave unchanged".
  if (failure != std::errc() || end != text.data() + text.size() || std::to_string(number) != text ||
      number == std::numeric_limits<uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<uid_t>(number);
}

base::Error checkPassedFolder(std::string_view entry, uid_t person) {
  const size_t equals = entry.find('=');
  if (equals == std::string_view::npos) return Unfit(entry, "нет знака =");
  const std::string_view name = entry.substr(0, equals);
  const std::string_view path = entry.substr(equals + 1);
  if (!IsSessionVariable(name)) return Unfit(entry, "такую папку не передают");
  if (!IsPlainAbsolutePath(path)) return Unfit(entry, "путь не абсолютный или с . и ..");
  // A folder still to be made (the autostart's before autostart was ever on) counts by the folder it
  // will be made in; the instance folder must be there.
  std::string existing = WithoutTrailingSlashes(path);
  struct stat info {};
  while (::lstat(existing.c_str(), &info) != 0) {
    if ((errno != ENOENT && errno != ENOTDIR) || name == kInstanceFolderVariable) {
      return base::Error::Errorf("winsys: папка сеанса %q не годится: %w", {entry, base::SysErrorf(errno, "lstat")});
    }
    existing = base::DirName(existing);
  }
  if (!S_ISDIR(info.st_mode)) return Unfit(entry, "это не папка, а ссылка или файл");
  if (info.st_uid != person) return Unfit(entry, "папка чужая");
  if (name == kInstanceFolderVariable && (info.st_mode & 077) != 0) {
    return Unfit(entry, "папка открыта другим пользователям");
  }
  return {};
}

base::Error becomePerson(const Person& person) {
  if (person.uid == 0) return {};
  if (ThreadCount() != 1) return base::Error::New("winsys: права root отдают только до запуска потоков");
  auto failed = [](const char* call) {
    return base::Error::Errorf("winsys: не удалось стать тем, кто запросил повышение: %w",
                               {base::SysErrorf(errno, call)});
  };
  // Kept through the change of user, then narrowed to the one the engines need.
  if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return failed("prctl");
  if (::initgroups(person.name.c_str(), person.gid) != 0) return failed("initgroups");
  if (::setresgid(person.gid, person.gid, person.gid) != 0) return failed("setresgid");
  if (::setresuid(person.uid, person.uid, person.uid) != 0) return failed("setresuid");
  if (KeepOnlyNetworkAdmin() != 0) return failed("capset");
  if (::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0) return failed("prctl");
  return {};
}

base::Result<bool> takeOverAskingPersonSession(const std::vector<std::string>& passed) {
  const char* asking = std::getenv("PKEXEC_UID");
  if (::getuid() != 0 || ::geteuid() != 0 || asking == nullptr) return false;
  const std::optional<uid_t> uid = parseUserNumber(asking);
  if (!uid) return base::Error::Errorf("winsys: pkexec назвал непонятного пользователя %q", {asking});
  auto person = LookUp(*uid);
  if (!person.ok()) return person.error();
  for (const std::string& entry : passed) {
    if (base::Error err = checkPassedFolder(entry, person->uid)) return err;
  }
  if (base::Error err = becomePerson(*person)) return err;
  ::setenv("HOME", person->home.c_str(), 1);
  ::setenv("USER", person->name.c_str(), 1);
  ::setenv("LOGNAME", person->name.c_str(), 1);
  for (const std::string& entry : passed) {
    const size_t equals = entry.find('=');
    ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
  }
  return true;
}

}  // namespace vantrel::winsys
