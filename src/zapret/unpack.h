// Defensive unpacking of a release archive into a staging folder, and the checks of what came out.
// Every entry name is hostile: it is cleaned and confined to the folder before anything is written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "zapret/zip_reader.h"

namespace vantrel::zapret {

// The unpacked content of one archive stays below this many bytes.
inline constexpr int64_t kMaxContentBytes = int64_t{512} * 1024 * 1024;

// What a usable build holds, relative to its folder.
inline constexpr std::string_view kEngineDir = "bin";
inline constexpr std::string_view kEngineName = "winws.exe";
inline constexpr std::string_view kListsName = "lists";
inline constexpr std::string_view kStrategySuffix = ".bat";

// Unpacks the ZIP archive at `archive` into `folder` (made with mode 0700), entry by entry in the
// archive's order. Refuses absolute or escaping names, symbolic links and content of
// `maxContentBytes` or more, writing no more than that. On failure what was written stays; the
// caller deletes the folder.
base::Error unpack(const std::string& archive, const std::string& folder, int64_t maxContentBytes = kMaxContentBytes);

// The path inside `folder` (absolute) for the entry `name`, which may use either slash.
base::Result<std::string> safeJoin(std::string_view folder, std::string_view name);

// One entry written to a file.
struct Extraction {
  int64_t written = 0;
  base::Error error;  // the first failure, including a damaged entry found out at its end
};

// Writes at most `budget` bytes of entry `index` to `path` (created or truncated; mode 0600, or
// 0700 when the entry's Unix mode allows execution). An entry longer than the budget is cut there.
Extraction extractFile(const ZipReader& zip, size_t index, const std::string& path, int64_t budget);

// When `folder` holds nothing but one folder, moves that folder's entries up and deletes it.
base::Error flattenSingleRoot(const std::string& folder);

// `folder` holds bin/winws.exe, an entry named lists and at least one strategy file (*.bat).
base::Error ensureUsable(const std::string& folder);

}  // namespace vantrel::zapret
