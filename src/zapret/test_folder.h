// Temporary folders for the bypass manager's tests, and a picture of a folder's content to compare
// before and after an operation.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vantrel::zapret::testing {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  // path()/relative
  std::string Path(std::string_view relative) const;

 private:
  std::string path_;
};

// Every entry under `folder` by its relative path: a file's content, "<folder>" for a folder,
// "-> target" for a symbolic link. Empty when the folder does not exist.
std::map<std::string, std::string> Snapshot(const std::string& folder);

// Writes `content` to `path`, making the folders on the way.
void WriteTestFile(const std::string& path, std::string_view content);

}  // namespace vantrel::zapret::testing
