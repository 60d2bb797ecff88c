/*
 * Wraps the POSIX and std::filesystem calls for files and folders, and turns their failures into
 * base errors that name the call and the path. An OutputFile owns one descriptor until Close, a
 * move or its destructor gives it up, and -1 marks that it holds none. The free functions keep no
 * state. The path checks share one lstat, so they judge a symbolic link itself and not its target.
 */
#include "zapret/disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/files.h"

namespace vantrel::zapret {
namespace {

namespace fs = std::filesystem;

base::Error fsError(const std::error_code& code, const std::string& what) {
  return base::SysErrorf(code.value(), what);
}

// A failed lstat gives false whatever the reason, so a path below a folder that may not be
// searched counts as absent too. A dangling link still counts as present.
bool lstatMode(const std::string& path, mode_t& mode) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  mode = info.st_mode;
  return true;
}

}  // namespace

base::Result<OutputFile> OutputFile::Create(const std::string& path, mode_t mode) {
  // With O_NOFOLLOW the open fails when the last part of the path is a symbolic link; O_CLOEXEC
  // keeps the descriptor out of programs started later.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return base::SysErrorf(errno, "open " + path);
  return OutputFile(fd, path);
}

base::Result<OutputFile> OutputFile::CreateUnique(const std::string& folder, std::string_view prefix,
                                                  std::string_view suffix) {
  std::string name = base::JoinPath(folder, std::string(prefix) + "XXXXXX" + std::string(suffix));
  // mkostemps writes the chosen characters over the X's in `name` itself and needs the suffix
  // length to find them, 4 for ".zip".
  const int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) {
    return base::SysErrorf(errno, "createtemp " + base::JoinPath(folder, std::string(prefix) + "*" + std::string(suffix)));
  }
  return OutputFile(fd, name);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  // Without this check a self-assignment would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::Error OutputFile::Write(std::string_view data) {
  while (!data.empty()) {
    // One call may take only a part: if 40000 of 65536 bytes are written, the other 25536 go round
    // again.
    const ssize_t written = ::write(fd_, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return base::SysErrorf(errno, "write " + path_);
    }
    data.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

base::Error OutputFile::Close() {
  if (fd_ < 0) return {};
  // fd_ becomes -1 whatever close returns, so the destructor can't close a number the system may
  // have given out again. An interrupted close counts as done.
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) return base::SysErrorf(errno, "close " + path_);
  return {};
}

base::Result<std::vector<std::string>> listFolder(const std::string& folder) {
  std::error_code code;
  fs::directory_iterator it(folder, code);
  if (code) return fsError(code, "open " + folder);
  std::vector<std::string> names;
  // A failed increment makes the iterator the end one, so the loop stops and `code` must be
  // checked after it, or a partial list would pass as the whole.
  for (; it != fs::directory_iterator(); it.increment(code)) {
    names.push_back(it->path().filename().string());
  }
  if (code) return fsError(code, "readdir " + folder);
  std::sort(names.begin(), names.end());
  return names;
}

base::Error removeTree(const std::string& path) {
  std::error_code code;
  fs::remove_all(path, code);
  if (code) return fsError(code, "remove " + path);
  return {};
}

base::Error removeFolder(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return base::SysErrorf(errno, "remove " + path);
  return {};
}

base::Error renamePath(const std::string& from, const std::string& to) {
  // An existing file at `to` is replaced in one step; a move to another file system fails instead
  // of copying.
  if (std::rename(from.c_str(), to.c_str()) != 0) return base::SysErrorf(errno, "rename " + from + " " + to);
  return {};
}

bool isFolder(const std::string& path) {
  mode_t mode = 0;
  return lstatMode(path, mode) && S_ISDIR(mode);
}

bool isRegularFile(const std::string& path) {
  mode_t mode = 0;
  return lstatMode(path, mode) && S_ISREG(mode);
}

bool exists(const std::string& path) {
  mode_t mode = 0;
  return lstatMode(path, mode);
}

}  // namespace vantrel::zapret
