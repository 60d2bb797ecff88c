// File helpers. Failures are system errors (As<SysError>(), IsNotExist) whose text names the call
// and the path, as in "open /x/state.json: No such file or directory".
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace vantrel::base {

Result<std::string> ReadFile(const std::string& path);

// Replaces `path` with `data` so that readers see the old content or the new one, never a mix:
// a temporary file in the same folder ("<base>.<random>.tmp") is written in full, synced, closed,
// given `mode` exactly (whatever the umask) and renamed over the target. No temporary file is
// left behind when this fails.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The same, but it never replaces anything: when `path` exists (or appears meanwhile) it fails with
// a system error of code EEXIST and the existing file stays as it was.
Error CreateFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Deletes a file (not a folder). A missing file is an IsNotExist error; callers decide.
Error RemoveFile(const std::string& path);

// Creates the folder and any missing parents, each folder it creates with exactly `mode`.
// A folder that exists already is left as it is.
Error MakeDirs(const std::string& path, mode_t mode);

// The current user's home directory: $HOME when set, otherwise the user database's entry.
Result<std::string> HomeDir();

// `dir` and `name` joined with one separator.
std::string JoinPath(std::string_view dir, std::string_view name);
// The folder part of `path` ("." when it has none) and the last element.
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);

}  // namespace vantrel::base
