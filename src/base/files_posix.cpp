/*
 * Implements the file helpers with POSIX calls and turns failed calls into SysError values that
 * name the call and the path. Both atomic writers share WriteTemporary, which finishes a file
 * beside the target; they differ in the last step, where rename replaces the target and link
 * refuses to. AppendFile keeps its descriptor with a flag that says whether Close may close it.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/files.h"

namespace vantrel::base {
namespace {

// Closes `fd` on every path out of a scope.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// write may take only part of the data, so the view is cut by what was accepted and the rest is
// tried again: 10 bytes with 4 accepted leave 6. Empty data makes no call and succeeds.
Error WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return SysErrorf(errno, "write " + name);
    }
    data.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

// Writes a complete temporary file beside `path` (synced, closed, with `mode`) and returns its name;
// on failure nothing is left behind.
Result<std::string> WriteTemporary(const std::string& path, std::string_view data, mode_t mode) {
  std::string base = BaseName(path);
  // The temporary file has to be in the target's own folder, since rename and link work only
  // within one file system.
  std::string pattern = JoinPath(DirName(path), base + ".XXXXXX.tmp");
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);  // 4: the length of ".tmp"
  if (fd < 0) return SysErrorf(errno, "createtemp " + JoinPath(DirName(path), base + ".*.tmp"));
  std::string temporary(name.data());

  // fd is captured by reference, so fail sees the -1 set once the descriptor is given up and does
  // not close it again. Callers pass a finished error, so errno is read before close and unlink
  // can change it.
  auto fail = [&](Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return err;
  };
  if (Error err = WriteAll(fd, data, temporary)) return fail(err);
  // Synced before the caller publishes the name; otherwise a crash could leave the final name on a
  // file whose data never reached the disk.
  if (::fsync(fd) != 0) return fail(SysErrorf(errno, "sync " + temporary));
  // mkostemps creates the file as 0600; fchmod sets the requested bits and, unlike a mode given at
  // creation, is not cut by the umask.
  if (::fchmod(fd, mode) != 0) return fail(SysErrorf(errno, "chmod " + temporary));
  int closed = ::close(std::exchange(fd, -1));
  if (closed != 0 && errno != EINTR) return fail(SysErrorf(errno, "close " + temporary));
  return temporary;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysErrorf(errno, "open " + path);
  FdCloser closer(fd);

  std::string content;
  struct stat info {};
  // The size is only a hint for reserving memory; the loop below reads until end of file whatever
  // it says.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    content.reserve(static_cast<size_t>(info.st_size));
  }
  char buffer[16384];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return SysErrorf(errno, "read " + path);
    }
    if (got == 0) break;
    content.append(buffer, static_cast<size_t>(got));
  }
  return content;
}

Result<int64_t> FileSize(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return SysErrorf(errno, "stat " + path);
  return static_cast<int64_t>(info.st_size);
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto temporary = WriteTemporary(path, data, mode);
  if (!temporary.ok()) return temporary.error();
  if (::rename(temporary->c_str(), path.c_str()) != 0) {
    Error err = SysErrorf(errno, "rename " + *temporary + " " + path);
    ::unlink(temporary->c_str());
    return err;
  }
  return {};
}

Error CreateFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto temporary = WriteTemporary(path, data, mode);
  if (!temporary.ok()) return temporary.error();
  // link() publishes the complete file under the final name only if that name is still free.
  Error err;
  // A taken name gives EEXIST here. The temporary name is removed in both cases: after a
  // successful link the file lives on under path.
  if (::link(temporary->c_str(), path.c_str()) != 0) err = SysErrorf(errno, "link " + *temporary + " " + path);
  ::unlink(temporary->c_str());
  return err;
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return SysErrorf(errno, "remove " + path);
  return {};
}

Error MakeDirs(const std::string& path, mode_t mode) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return SysErrorf(ENOTDIR, "mkdir " + path);
  }
  std::string parent = DirName(path);
  // The recursion ends at a path that exists, at "." or at "/", whose DirName is itself.
  if (parent != path && parent != ".") {
    if (Error err = MakeDirs(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int code = errno;
    // A trailing slash also comes this way: for "a/d/" the parent is "a/d", which the recursion
    // has just made, so mkdir reports EEXIST.
    if (code == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};  // made meanwhile
    return SysErrorf(code, "mkdir " + path);
  }
  // mkdir applied the umask; the caller asked for this mode exactly.
  if (::chmod(path.c_str(), mode) != 0) return SysErrorf(errno, "chmod " + path);
  return {};
}

Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);

  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    int code = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // The buffer doubles while it is too small, up to 1 MiB: from 16384 bytes that is six steps,
    // after which ERANGE is returned as an error.
    if (code == ERANGE && buffer.size() < (size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (code != 0) return SysErrorf(code, "$HOME is not defined; user database");
    if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
      return Error::New("$HOME is not defined and the user database has no home directory for this user");
    }
    return std::string(found->pw_dir);
  }
}

Result<AppendFile> AppendFile::Open(const std::string& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return SysErrorf(errno, "open " + path);
  return AppendFile(fd, true);
}

AppendFile AppendFile::StandardError() { return AppendFile(STDERR_FILENO, false); }

void AppendFile::Write(std::string_view bytes) const {
  if (handle_ == kNoHandle) return;
  WriteAll(static_cast<int>(handle_), bytes, {});  // best effort, see the class
}

void AppendFile::Close() {
  // owned_ is false for standard error, so that descriptor stays open; clearing the handle makes a
  // second Close do nothing.
  if (owned_ && handle_ != kNoHandle) ::close(static_cast<int>(handle_));
  handle_ = kNoHandle;
}

}  // namespace vantrel::base
