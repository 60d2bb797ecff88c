// Reading ZIP archives: a small wrapper of ours around libzip, the only file that includes it.
//
// Names come exactly as the archive stores them (libzip does not clean them): callers check them.
// A damaged entry may read fine up to its last byte and fail only then (the CRC is checked at
// the end), so an entry counts as read only once Read has returned 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

namespace vantrel::zapret {

struct ZipEntry {
  std::string name;
  bool directory = false;  // the name ends with "/" (or "\", as some Windows tools write it)
  bool symlink = false;    // made on a Unix system with the file type of a symbolic link
  uint32_t unixMode = 0;   // permission bits when made on a Unix system, else 0
};

// One entry opened for reading.
class ZipFile {
 public:
  ZipFile(ZipFile&&) noexcept;
  ZipFile& operator=(ZipFile&&) noexcept;
  ~ZipFile();

  // Up to `size` bytes of the entry's content; 0 once the whole entry has been read and found intact.
  base::Result<size_t> Read(char* buffer, size_t size);

  struct Handle;  // private to zip_reader.cpp

 private:
  friend class ZipReader;
  ZipFile(std::unique_ptr<Handle> handle, std::string name);

  std::unique_ptr<Handle> handle_;
  std::string name_;
};

class ZipReader {
 public:
  // Opens the archive at `path` read-only, with libzip's consistency checks of its directory.
  static base::Result<ZipReader> Open(const std::string& path);

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  size_t Count() const;
  // The entry at `index` (< Count()), in the archive's order.
  base::Result<ZipEntry> Entry(size_t index) const;
  // Opens the content of the entry at `index`; the archive must outlive the result.
  base::Result<ZipFile> OpenFile(size_t index) const;

  struct Handle;  // private to zip_reader.cpp

 private:
  explicit ZipReader(std::unique_ptr<Handle> handle);

  std::unique_ptr<Handle> handle_;
};

}  // namespace vantrel::zapret
