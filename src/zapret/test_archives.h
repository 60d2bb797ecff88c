// Test archives: ZIP files built byte by byte from a list of entries, so that tests can give them
// anything a hostile archive may hold (absolute or climbing names, symbolic links, damaged
// entries, content far larger than the archive) and still get them in milliseconds.
//
//   std::string zip = BuildZip(ReleaseEntries({.root = "zapret-1.2.3"}));
//   std::string bomb = BuildZip({ZeroFile("big.bin", int64_t{600} << 20)});  // about 600 KiB
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::zapret::testing {

struct ArchiveEntry {
  enum class Kind { kFile, kDirectory, kSymlink };

  std::string name{};      // stored exactly as given: no cleaning, any slashes
  std::string content{};   // a file's bytes, a link's target; nothing for a folder
  int64_t zeros = 0;       // zero bytes that follow `content`, compressed at almost no cost
  mode_t mode = 0644;      // permission bits, stored as made on a Unix system
  Kind kind = Kind::kFile;
  bool wrongCRC = false;   // records a CRC-32 that does not match: reading fails at the entry's end
};

ArchiveEntry File(std::string name, std::string content, mode_t mode = 0644);
ArchiveEntry Executable(std::string name, std::string content);  // mode 0755
ArchiveEntry Directory(std::string name);                        // the name is given a trailing "/"
ArchiveEntry Symlink(std::string name, std::string target);
ArchiveEntry ZeroFile(std::string name, int64_t size);           // `size` zero bytes

// A ZIP archive of the entries in their order (deflated, made on a Unix system).
std::string BuildZip(const std::vector<ArchiveEntry>& entries);

// The layout of a bypass engine release.
struct ReleaseLayout {
  std::string engine = "engine";  // the content of bin/winws.exe (executable); the stand-in's bytes for real runs
  bool withEngine = true;
  bool withLists = true;          // lists/ with one host list
  // Strategy files (name with ".bat", content) at the top of the build.
  std::vector<std::pair<std::string, std::string>> strategies = {{"general.bat", "@echo off\r\n"}};
  std::string root{};             // not empty: everything lies inside this one top folder
};

// The entries of such a release: folders first, then bin/winws.exe, the lists, the strategies.
std::vector<ArchiveEntry> ReleaseEntries(const ReleaseLayout& layout = {});

// The same entries inside the folder `root` (a folder entry for it first, as archivers write).
std::vector<ArchiveEntry> Nest(std::string_view root, std::vector<ArchiveEntry> entries);

}  // namespace vantrel::zapret::testing
