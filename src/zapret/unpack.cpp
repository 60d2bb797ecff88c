/*
 * Unpacks a release archive into a folder and then reshapes or checks the result. unpack walks the
 * entries in order: safeJoin turns each name into a path under the folder, extractFile copies the
 * content in chunks, and a running total makes the entries share one byte budget.
 * flattenSingleRoot and ensureUsable look only at the folder on disk, never at the archive. No
 * state is kept between calls.
 */
#include "zapret/unpack.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "zapret/disk.h"

namespace vantrel::zapret {
namespace {

using base::Error;

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr mode_t kExecutableMode = 0700;
constexpr size_t kChunkSize = 64 * 1024;

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The name with "." and ".." resolved and separators collapsed, as a relative "/"-separated path;
// "." when nothing is left. ".." elements that climb above the start are kept.
std::string cleanRelative(std::string_view name) {
  // The views in `kept` point into these strings, so `parts` has to live until the result is
  // built.
  const std::vector<std::string> parts = base::Split(name, "/");
  std::vector<std::string_view> kept;
  for (std::string_view part : parts) {
    if (part.empty() || part == ".") continue;
    // Only a real element can be cancelled: "a/b/../../c" leaves "c", while "bin/../../evil.bat"
    // drops "bin" and keeps the second "..", giving "../evil.bat" for safeJoin to refuse.
    if (part == ".." && !kept.empty() && kept.back() != "..") {
      kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  if (kept.empty()) return ".";
  std::string cleaned;
  for (std::string_view part : kept) {
    if (!cleaned.empty()) cleaned += '/';
    cleaned += part;
  }
  return cleaned;
}

Error escapes(std::string_view name) {
  return Error::New(base::Format("zapret: путь в архиве выходит за каталог: %q", {name}));
}

Error unreadable(const Error& cause) { return Error::Errorf("zapret: архив не читается: %w", {cause}); }

Error flattenFailed(const Error& cause) { return Error::Errorf("zapret: не удалось развернуть архив: %w", {cause}); }

// A name for the inner folder while its entries move up: none of them may carry it.
std::string freeName(std::string name, const std::vector<std::string>& taken) {
  // Each "~" makes the name longer, so the search ends; with "build.up" among the entries of
  // "build" the result is "build.up~".
  name += ".up";
  while (std::find(taken.begin(), taken.end(), name) != taken.end()) name += "~";
  return name;
}

}  // namespace

base::Result<std::string> safeJoin(std::string_view folder, std::string_view name) {
  std::string slashed(name);
  // Backslashes become "/" before the tests, so "..\evil.bat" is split and refused like
  // "../evil.bat"; the messages still quote the name as given.
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  // A drive letter counts as absolute even without a slash, as in "c:x.dll".
  if (slashed.starts_with('/') || (slashed.size() >= 2 && isASCIILetter(slashed[0]) && slashed[1] == ':')) {
    return Error::New(base::Format("zapret: путь в архиве абсолютный: %q", {name}));
  }
  const std::string cleaned = cleanRelative(slashed);
  if (cleaned == ".") return Error::New("zapret: пустое имя в архиве");
  if (cleaned.starts_with("..")) return escapes(name);
  std::string joined = base::JoinPath(folder, cleaned);
  const std::string inside = base::JoinPath(folder, "");
  if (joined != folder && !joined.starts_with(inside)) return escapes(name);
  return joined;
}

Extraction extractFile(const ZipReader& zip, size_t index, const std::string& path, int64_t budget) {
  base::Result<ZipEntry> entry = zip.Entry(index);
  if (!entry.ok()) return {0, unreadable(entry.error())};
  base::Result<ZipFile> file = zip.OpenFile(index);
  if (!file.ok()) return {0, unreadable(file.error())};
  const mode_t mode = (entry->unixMode & 0111) != 0 ? kExecutableMode : kFileMode;
  base::Result<OutputFile> out = OutputFile::Create(path, mode);
  if (!out.ok()) return {0, out.error()};

  Extraction result;
  std::vector<char> buffer(kChunkSize);
  while (result.written < budget) {
    // Clipping the last read keeps `written` from passing the budget: with 100000 left, a full
    // chunk of 65536 leaves room for 34464.
    const auto room = static_cast<size_t>(std::min<int64_t>(budget - result.written, kChunkSize));
    base::Result<size_t> got = file->Read(buffer.data(), room);
    if (!got.ok()) {
      result.error = unreadable(got.error());
      break;
    }
    // The end shows only as a read of 0 bytes, and libzip reports a CRC mismatch no earlier than
    // there; a copy stopped by the budget does not get that far.
    if (*got == 0) break;
    if (Error err = out->Write(std::string_view(buffer.data(), *got))) {
      result.error = err;
      break;
    }
    result.written += static_cast<int64_t>(*got);
  }
  // Close runs after a failed copy too, but its own error is kept only when nothing failed before.
  if (Error err = out->Close(); err && !result.error) result.error = err;
  return result;
}

base::Error unpack(const std::string& archive, const std::string& folder, int64_t maxContentBytes) {
  base::Result<ZipReader> zip = ZipReader::Open(archive);
  if (!zip.ok()) return unreadable(zip.error());
  if (Error err = base::MakeDirs(folder, kFolderMode)) return err;
  std::error_code code;
  // safeJoin compares paths as text, so the root is made absolute and normalized once, before any
  // entry is joined to it.
  const std::string root = std::filesystem::absolute(folder, code).lexically_normal().string();
  if (code) return base::SysErrorf(code.value(), "abs " + folder);

  int64_t total = 0;
  for (size_t index = 0; index < zip->Count(); ++index) {
    base::Result<ZipEntry> entry = zip->Entry(index);
    if (!entry.ok()) return unreadable(entry.error());
    base::Result<std::string> path = safeJoin(root, entry->name);
    if (!path.ok()) return path.error();
    if (entry->directory) {
      if (Error err = base::MakeDirs(*path, kFolderMode)) return err;
      continue;
    }
    // A link's content in a ZIP is its target path, which extractFile would write out as an
    // ordinary file.
    if (entry->symlink) return Error::New(base::Format("zapret: в архиве символическая ссылка %q", {entry->name}));
    if (Error err = base::MakeDirs(base::DirName(*path), kFolderMode)) return err;
    Extraction extracted = extractFile(*zip, index, *path, maxContentBytes - total);
    total += extracted.written;
    if (extracted.error) return extracted.error;
    // extractFile reports no error for an entry it cut, so reaching the limit is the only sign of
    // it, and a total equal to the limit is refused too. An entry that passes here was therefore
    // read to its end, with its CRC checked.
    if (total >= maxContentBytes) return Error::New("zapret: содержимое архива больше допустимого");
  }
  return {};
}

base::Error flattenSingleRoot(const std::string& folder) {
  base::Result<std::vector<std::string>> top = listFolder(folder);
  if (!top.ok()) return top.error();
  if (top->size() != 1 || !isFolder(base::JoinPath(folder, top->front()))) return {};

  const std::string inner = base::JoinPath(folder, top->front());
  base::Result<std::vector<std::string>> names = listFolder(inner);
  if (!names.ok()) return flattenFailed(names.error());
  // Out of the way first: the inner folder may hold an entry of its own name.
  const std::string moving = base::JoinPath(folder, freeName(top->front(), *names));
  if (Error err = renamePath(inner, moving)) return flattenFailed(err);
  // The names were read before the rename but are relative, so they still hold under `moving`. A
  // failure here leaves the entries moved so far at the top.
  for (const std::string& name : *names) {
    if (Error err = renamePath(base::JoinPath(moving, name), base::JoinPath(folder, name))) return flattenFailed(err);
  }
  if (Error err = removeFolder(moving)) return flattenFailed(err);
  return {};
}

base::Error ensureUsable(const std::string& folder) {
  const std::string engine = base::JoinPath(kEngineDir, kEngineName);
  auto missing = [](std::string_view relative) {
    return Error::New(base::Format("zapret: в сборке нет %s — раскладка выпуска изменилась", {relative}));
  };
  if (!isRegularFile(base::JoinPath(folder, engine))) return missing(engine);
  if (!exists(base::JoinPath(folder, kListsName))) return missing(kListsName);

  base::Result<std::vector<std::string>> names = listFolder(folder);
  if (!names.ok()) return names.error();
  const bool hasStrategy = std::any_of(names->begin(), names->end(), [&](const std::string& name) {
    return name.ends_with(kStrategySuffix) && isRegularFile(base::JoinPath(folder, name));
  });
  if (!hasStrategy) return Error::New("zapret: в сборке нет ни одной стратегии");
  return {};
}

}  // namespace vantrel::zapret
