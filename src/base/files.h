// File helpers. Failures are system errors (As<SysError>(), IsNotExist) whose text names the call
// and the path, as in "open /x/state.json: No such file or directory".
//
// Modes are POSIX permission bits. Windows has no such bits: there a mode without group and other
// bits (0600, 0700) makes the file or folder owner-only (a protected access list that lets only the
// current user in), and any other mode keeps what the folder passes on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace vantrel::base {

Result<std::string> ReadFile(const std::string& path);

// The size of the file at `path` in bytes.
Result<int64_t> FileSize(const std::string& path);

// Replaces `path` with `data` so that readers see the old content or the new one, never a mix:
// a temporary file in the same folder ("<base>.<random>.tmp") is written in full, synced, closed,
// given `mode` exactly (whatever the umask) and renamed over the target. No temporary file is
// left behind when this fails.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The same, but it never replaces anything: when `path` exists (or appears meanwhile) it fails with
// an error for which IsExist holds, and the existing file stays as it was.
Error CreateFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The error says that the name was taken already (CreateFileAtomic found a file there).
bool IsExist(const Error& err);

// Deletes a file (not a folder). A missing file is an IsNotExist error; callers decide.
Error RemoveFile(const std::string& path);

// Creates the folder and any missing parents, each folder it creates with exactly `mode`.
// A folder that exists already is left as it is.
Error MakeDirs(const std::string& path, mode_t mode);

// The current user's home directory: $HOME when set, otherwise the user database's entry
// (on Windows: %USERPROFILE%, otherwise the profile folder of the user).
Result<std::string> HomeDir();

// `dir` and `name` joined with one separator.
std::string JoinPath(std::string_view dir, std::string_view name);
// The folder part of `path` ("." when it has none) and the last element.
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);

// A file that is only ever added to (the process log): every Write lands whole at the current end,
// whoever else appends. Writes are best effort: a failure has no one to be reported to.
class AppendFile {
 public:
  // Opens `path` for appending and creates it with `mode` when it is missing.
  static Result<AppendFile> Open(const std::string& path, mode_t mode);
  // The process's standard error, which is never closed through this object.
  static AppendFile StandardError();

  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  ~AppendFile();

  void Write(std::string_view bytes) const;

 private:
  // A descriptor here, a HANDLE on Windows.
  using Handle = intptr_t;
  static constexpr Handle kNoHandle = -1;

  AppendFile(Handle handle, bool owned) : handle_(handle), owned_(owned) {}
  void Close();

  Handle handle_ = kNoHandle;
  bool owned_ = false;
};

}  // namespace vantrel::base
