// Defensive unpacking of a release archive: the input is written as the archive file, unpacked with
// a small content budget, flattened and checked as a build would be.
//
// Properties: nothing is ever written outside the extraction folder, nothing but folders and regular
// files appears in it, the content stays within the budget (below it when unpacking succeeded), and
// flattening moves every file without losing one.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "base/files.h"
#include "zapret/disk.h"
#include "zapret/unpack.h"
#include "fuzz/properties.h"

namespace {

using namespace vantrel;
using fuzz::Require;
namespace fs = std::filesystem;

// Big enough for every layout the seeds hold, small enough that a bomb costs nothing.
constexpr int64_t kBudget = 64 * 1024;

// root/archive.zip and root/guard/build: an entry that climbs out of build lands in guard or root,
// where the checks see it.
struct Workspace {
  std::string root;
  std::string archive;
  std::string guard;
  std::string build;

  // Never destroyed: the folder is removed at exit, after static objects may be gone.
  static Workspace& Get() {
    static Workspace* workspace = new Workspace(Make());
    return *workspace;
  }

 private:
  static Workspace Make() {
    std::string pattern = (fs::temp_directory_path() / "vantrel-fuzz-unpack-XXXXXX").string();
    Require(::mkdtemp(pattern.data()) != nullptr, "a temporary folder can be made");
    Workspace workspace{pattern, base::JoinPath(pattern, "archive.zip"), base::JoinPath(pattern, "guard"), ""};
    workspace.build = base::JoinPath(workspace.guard, "build");
    Require(!base::MakeDirs(workspace.guard, 0700), "the guard folder can be made");
    std::atexit([] { (void)zapret::removeTree(Get().root); });
    return workspace;
  }
};

std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  std::error_code code;
  for (fs::directory_iterator it(folder, code), end; !code && it != end; it.increment(code)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

void requireNothingOutside(const Workspace& workspace) {
  Require(namesIn(workspace.root) == std::set<std::string>{"archive.zip", "guard"}, "nothing is written beside the archive");
  const std::set<std::string> guarded = namesIn(workspace.guard);
  Require(guarded.empty() || guarded == std::set<std::string>{"build"}, "nothing is written beside the build folder");
}

struct Content {
  int64_t files = 0;
  int64_t bytes = 0;
};

// Every entry under `folder` (none when it was never made); anything but a folder or a regular file
// breaks the property.
Content contentOf(const std::string& folder) {
  Content content;
  std::error_code code;
  if (!fs::exists(fs::symlink_status(folder))) return content;
  for (fs::recursive_directory_iterator it(folder, code), end; !code && it != end; it.increment(code)) {
    const fs::file_status status = it->symlink_status();
    if (fs::is_directory(status)) continue;
    Require(fs::is_regular_file(status), "only folders and regular files are unpacked");
    ++content.files;
    content.bytes += static_cast<int64_t>(it->file_size());
  }
  Require(!code, "the build folder can be walked");
  return content;
}

void writeArchive(const std::string& path, std::string_view bytes) {
  base::Result<zapret::OutputFile> file = zapret::OutputFile::Create(path, 0600);
  Require(file.ok(), "the archive can be created");
  Require(!file->Write(bytes) && !file->Close(), "the archive can be written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Workspace& workspace = Workspace::Get();
  writeArchive(workspace.archive, std::string_view(reinterpret_cast<const char*>(data), size));

  const base::Error unpacked = zapret::unpack(workspace.archive, workspace.build, kBudget);
  requireNothingOutside(workspace);
  const Content content = contentOf(workspace.build);
  Require(content.bytes <= kBudget, "no more than the budget is written");
  if (!unpacked) {
    Require(content.bytes < kBudget, "an unpacked build stays below the budget");
    if (!zapret::flattenSingleRoot(workspace.build)) {
      requireNothingOutside(workspace);
      const Content flattened = contentOf(workspace.build);
      Require(flattened.files == content.files && flattened.bytes == content.bytes, "flattening loses nothing");
      (void)zapret::ensureUsable(workspace.build);
    }
  }

  Require(!zapret::removeTree(workspace.build), "the build folder can be emptied");
  return 0;
}
