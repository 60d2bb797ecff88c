/*
 * Builds ZIP archives in memory, without checking or cleaning entry names. BuildZip packs each
 * entry, appends its local header and data to the archive, and collects the matching central
 * record in a second string that goes after the last entry, followed by the end record. Both
 * headers take their shared part from one commonFields string, so they cannot disagree. Long runs
 * of zeros are assembled from one cached compressed block, which keeps huge entries cheap. The
 * remaining functions only make or rename entries for BuildZip.
 */
#include "zapret/test_archives.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cassert>
#include <limits>

namespace vantrel::zapret::testing {
namespace {

// 1 MiB, the unit in which runs of zeros are compressed and checksummed.
constexpr int64_t kZeroBlock = 1 << 20;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;
constexpr uint16_t kVersionNeeded = 20;
// The high byte 3 names Unix as the host system, which tells readers to take the upper half of the
// external attributes as a Unix mode.
constexpr uint16_t kMadeOnUnix = (3 << 8) | 20;
// Flag bit 11 declares the entry names to be UTF-8.
constexpr uint16_t kUTF8Names = 1 << 11;
// The year since 1980 starts at bit 9, the month at bit 5, the day at bit 0. Months and days count
// from 1, so an all-zero field would not be a valid date.
constexpr uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
constexpr uint32_t kDosDirectory = 0x10;

// ZIP numbers are little-endian: 0x0102 is written as the bytes 02 01.
void put16(std::string& out, uint16_t value) {
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>(value >> 8);
}

void put32(std::string& out, uint32_t value) {
  put16(out, static_cast<uint16_t>(value & 0xffff));
  put16(out, static_cast<uint16_t>(value >> 16));
}

// The size and offset fields written here are 32 bits wide and no ZIP64 records are made, so a
// larger value has no representation.
uint32_t size32(int64_t size) {
  assert(size >= 0 && size <= std::numeric_limits<uint32_t>::max() && "test archives stay below 4 GiB");
  return static_cast<uint32_t>(size);
}

// Raw deflate of `data` ending in a full flush: byte-aligned and referring to nothing before it,
// so that copies of it may follow one another in one stream. With `finish`, the final block instead.
std::string deflatePiece(std::string_view data, bool finish = false) {
  z_stream stream{};
  // Negative window bits select raw deflate with no zlib header or trailer, the form a ZIP entry
  // holds.
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[16384];
  // A completely filled buffer may mean that more output is pending, so deflate is called again
  // with the same flush mode until it leaves room.
  do {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    deflate(&stream, finish ? Z_FINISH : Z_FULL_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  } while (stream.avail_out == 0);
  deflateEnd(&stream);
  return out;
}

const std::string& zeroBlock() {
  static const std::string zeros(kZeroBlock, '\0');
  return zeros;
}

uint32_t crcOf(std::string_view data) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

struct Packed {
  std::string data;
  uint32_t crc = 0;
  int64_t size = 0;  // unpacked
  uint16_t method = kMethodStored;
};

// The entry's bytes deflated piece by piece: whole blocks of zeros cost one shared piece each.
Packed deflated(const ArchiveEntry& entry) {
  // Compressed on first use and kept for the life of the process; a full block then costs only an
  // append.
  static const std::string zeroPiece = deflatePiece(zeroBlock());
  static const uint32_t zeroCRC = crcOf(zeroBlock());
  Packed packed{deflatePiece(entry.content), crcOf(entry.content), static_cast<int64_t>(entry.content.size()),
                kMethodDeflated};
  // For 2.5 MiB of zeros this appends the shared piece twice, then compresses the last 512 KiB on
  // its own.
  for (int64_t left = entry.zeros; left > 0;) {
    const int64_t block = std::min(left, kZeroBlock);
    const std::string_view zeros(zeroBlock().data(), static_cast<size_t>(block));
    packed.data += block == kZeroBlock ? zeroPiece : deflatePiece(zeros);
    const uint32_t blockCRC = block == kZeroBlock ? zeroCRC : crcOf(zeros);
    // Derives the checksum of the joined data from the two checksums and the second length, so a
    // full block is never hashed again.
    packed.crc = static_cast<uint32_t>(crc32_combine(packed.crc, blockCRC, static_cast<z_off_t>(block)));
    left -= block;
  }
  // The pieces so far end in flushes, not in a final block; without this one a reader would find
  // the stream unfinished.
  packed.data += deflatePiece("", true);
  packed.size += entry.zeros;
  return packed;
}

// Only files are deflated. Folders and links keep the stored method and their raw content, and
// their `zeros` count is not used.
Packed pack(const ArchiveEntry& entry) {
  Packed packed;
  if (entry.kind == ArchiveEntry::Kind::kFile) {
    packed = deflated(entry);
  } else {
    packed.data = entry.content;
    packed.crc = crcOf(entry.content);
    packed.size = static_cast<int64_t>(entry.content.size());
  }
  // Flipping one bit guarantees a mismatch. It happens before the headers are made, so both carry
  // the same wrong value and only checking the unpacked data reveals it.
  if (entry.wrongCRC) packed.crc ^= 1;
  return packed;
}

// The upper 16 bits hold the Unix type and permissions, the low byte the DOS attributes. A file
// with mode 0644 gives 0x81A40000, a folder with mode 0755 gives 0x41ED0010.
uint32_t externalAttributes(const ArchiveEntry& entry) {
  switch (entry.kind) {
    case ArchiveEntry::Kind::kDirectory:
      return (static_cast<uint32_t>(S_IFDIR | entry.mode) << 16) | kDosDirectory;
    case ArchiveEntry::Kind::kSymlink:
      // Links get 0777 whatever entry.mode says.
      return static_cast<uint32_t>(S_IFLNK | 0777) << 16;
    case ArchiveEntry::Kind::kFile:
      break;
  }
  return static_cast<uint32_t>(S_IFREG | entry.mode) << 16;
}

// The fields local and central headers share, from "version needed" to the name's length.
std::string commonFields(const ArchiveEntry& entry, const Packed& packed) {
  std::string out;
  put16(out, kVersionNeeded);
  put16(out, kUTF8Names);
  put16(out, packed.method);
  put16(out, 0);  // time
  put16(out, kDosDate);
  put32(out, packed.crc);
  put32(out, size32(static_cast<int64_t>(packed.data.size())));
  put32(out, size32(packed.size));
  put16(out, static_cast<uint16_t>(entry.name.size()));
  put16(out, 0);  // extra field length
  return out;
}

}  // namespace

ArchiveEntry File(std::string name, std::string content, mode_t mode) {
  return {std::move(name), std::move(content), 0, mode, ArchiveEntry::Kind::kFile, false};
}

ArchiveEntry Executable(std::string name, std::string content) { return File(std::move(name), std::move(content), 0755); }

ArchiveEntry Directory(std::string name) {
  // The trailing slash is how ZIP names mark a folder; a name that already has one is left alone.
  if (!name.ends_with('/')) name += '/';
  return {std::move(name), "", 0, 0755, ArchiveEntry::Kind::kDirectory, false};
}

// The target travels as the entry's content, and the mode's link type tells a reader to treat it
// so.
ArchiveEntry Symlink(std::string name, std::string target) {
  return {std::move(name), std::move(target), 0, 0777, ArchiveEntry::Kind::kSymlink, false};
}

ArchiveEntry ZeroFile(std::string name, int64_t size) {
  ArchiveEntry entry = File(std::move(name), "");
  entry.zeros = size;
  return entry;
}

std::string BuildZip(const std::vector<ArchiveEntry>& entries) {
  std::string archive;
  std::string directory;
  for (const ArchiveEntry& entry : entries) {
    const Packed packed = pack(entry);
    // Must be taken before anything of this entry is appended: the central record has to point at
    // the local header's signature.
    const uint32_t offset = size32(static_cast<int64_t>(archive.size()));
    const std::string common = commonFields(entry, packed);

    put32(archive, 0x04034b50);
    archive += common;
    archive += entry.name;
    archive += packed.data;

    put32(directory, 0x02014b50);
    put16(directory, kMadeOnUnix);
    // The name is not part of `common` because the central record puts further fields between the
    // name's length and the name.
    directory += common;
    put16(directory, 0);  // comment length
    put16(directory, 0);  // disk number
    put16(directory, 0);  // internal attributes
    put32(directory, externalAttributes(entry));
    put32(directory, offset);
    directory += entry.name;
  }
  const uint32_t directoryOffset = size32(static_cast<int64_t>(archive.size()));
  archive += directory;
  put32(archive, 0x06054b50);
  put16(archive, 0);  // this disk
  put16(archive, 0);  // disk with the directory
  // The count appears twice, for this disk and for the whole archive; they are equal in a
  // single-volume archive.
  put16(archive, static_cast<uint16_t>(entries.size()));
  put16(archive, static_cast<uint16_t>(entries.size()));
  put32(archive, size32(static_cast<int64_t>(directory.size())));
  put32(archive, directoryOffset);
  put16(archive, 0);  // comment length
  return archive;
}

std::vector<ArchiveEntry> ReleaseEntries(const ReleaseLayout& layout) {
  std::vector<ArchiveEntry> entries;
  if (layout.withEngine) entries.push_back(Directory("bin"));
  if (layout.withLists) entries.push_back(Directory("lists"));
  if (layout.withEngine) entries.push_back(Executable("bin/winws.exe", layout.engine));
  if (layout.withLists) entries.push_back(File("lists/list-general.txt", "example.com\n"));
  for (const auto& [name, content] : layout.strategies) entries.push_back(File(name, content));
  if (layout.root.empty()) return entries;
  return Nest(layout.root, std::move(entries));
}

std::vector<ArchiveEntry> Nest(std::string_view root, std::vector<ArchiveEntry> entries) {
  std::vector<ArchiveEntry> nested{Directory(std::string(root))};
  for (ArchiveEntry& entry : entries) {
    // Plain joining keeps unusual names unusual: "../x" under "top" becomes "top/../x".
    entry.name = std::string(root) + "/" + entry.name;
    nested.push_back(std::move(entry));
  }
  return nested;
}

}  // namespace vantrel::zapret::testing
