// The install store's file layer: the only file of the module that makes system calls for files,
// so that another platform replaces this one file. Failures are system errors naming the call and
// the path.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace vantrel::zapret {

// A file open for writing; closed (without a check) when destroyed unless Close was called.
class OutputFile {
 public:
  // Creates `path` with `mode`, or truncates it; a symbolic link there is not followed.
  static base::Result<OutputFile> Create(const std::string& path, mode_t mode);
  // Creates a new file in `folder` named `prefix`, six random characters and `suffix` (mode 0600).
  static base::Result<OutputFile> CreateUnique(const std::string& folder, std::string_view prefix,
                                               std::string_view suffix);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  ~OutputFile();

  base::Error Write(std::string_view data);
  // Closes the file; nothing happens when it is closed already.
  base::Error Close();
  const std::string& path() const { return path_; }

 private:
  OutputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

// The names in `folder`, sorted by bytes.
base::Result<std::vector<std::string>> listFolder(const std::string& folder);
// Deletes `path` and everything under it (symbolic links themselves, never what they point at);
// a missing path is no failure.
base::Error removeTree(const std::string& path);
// Deletes an empty folder.
base::Error removeFolder(const std::string& path);
base::Error renamePath(const std::string& from, const std::string& to);
// Whether `path` is a folder, a regular file, or anything at all (symbolic links are not followed).
bool isFolder(const std::string& path);
bool isRegularFile(const std::string& path);
bool exists(const std::string& path);

}  // namespace vantrel::zapret
