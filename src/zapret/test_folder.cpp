/*
 * Creates and removes temporary folders, writes files into them and turns a folder tree into a map
 * that tests can compare. Setup failures are reported to the running test instead of being thrown,
 * and removal errors are dropped.
 */
#include "zapret/test_folder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/files.h"

namespace vantrel::zapret::testing {

namespace fs = std::filesystem;

TempFolder::TempFolder() {
  const char* root = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the six X in place, so the string must be
  // writable and afterwards holds the real path.
  std::string pattern = std::string(root != nullptr && *root != '\0' ? root : "/tmp") + "/vantrel-zapret-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << pattern;
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string TempFolder::Path(std::string_view relative) const { return (fs::path(path_) / relative).string(); }

std::map<std::string, std::string> Snapshot(const std::string& folder) {
  std::map<std::string, std::string> entries;
  std::error_code code;
  // A folder that cannot be opened sets `code`, which ends the loop at once with an empty map.
  // Links to folders are not entered.
  for (fs::recursive_directory_iterator it(folder, code), end; !code && it != end; it.increment(code)) {
    const std::string relative = fs::relative(it->path(), folder).string();
    // Must come before the folder check, because is_directory follows links and would record a
    // link to a folder as "<folder>".
    if (it->is_symlink()) {
      entries[relative] = "-> " + fs::read_symlink(it->path(), code).string();
    } else if (it->is_directory()) {
      entries[relative] = "<folder>";
    } else {
      base::Result<std::string> content = base::ReadFile(it->path().string());
      // A read error becomes the entry's text, so the file still takes part in a comparison.
      entries[relative] = content.ok() ? *content : "<unreadable: " + content.error().text() + ">";
    }
  }
  return entries;
}

void WriteTestFile(const std::string& path, std::string_view content) {
  std::error_code code;
  fs::create_directories(fs::path(path).parent_path(), code);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed open also leaves the stream in an error state, so this check covers opening as well
  // as writing.
  if (!file) ADD_FAILURE() << "write " << path;
}

}  // namespace vantrel::zapret::testing
