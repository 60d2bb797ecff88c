/*
 * Wraps libzip for reading: ZipReader opens an archive and describes its entries by index, and
 * ZipFile streams the content of one entry. Each owns its libzip pointer through a Handle whose
 * destructor releases it, on early returns as well. Failures of libzip come back as Errors whose
 * text starts with "zip: ". A ZipFile reads through its reader's archive, so the reader has to
 * stay alive while the file is in use.
 */
#include "zapret/zip_reader.h"

#include <zip.h>

#include <utility>

#include "base/error.h"
#include "base/text.h"

namespace vantrel::zapret {
namespace {

// The file type bits of Unix modes as archives made on Unix systems record them, whatever the
// platform reading them.
constexpr uint32_t kUnixTypeMask = 0170000;
constexpr uint32_t kUnixSymlink = 0120000;

// "zip: <what>: <libzip's reason>", or "zip: <reason>" when `what` is empty.
base::Error zipError(std::string_view what, zip_error_t* error) {
  std::string text = "zip: ";
  if (!what.empty()) text += std::string(what) + ": ";
  return base::Error::New(text + zip_error_strerror(error));
}

base::Error zipErrorCode(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  // The text is built first because it may belong to `error`, which zip_error_fini releases.
  base::Error err = zipError("", &error);
  zip_error_fini(&error);
  return err;
}

}  // namespace

struct ZipReader::Handle {
  zip_t* archive = nullptr;
  ~Handle() {
    // zip_discard closes the archive without writing anything back.
    if (archive != nullptr) zip_discard(archive);
  }
};

struct ZipFile::Handle {
  zip_file_t* file = nullptr;
  ~Handle() {
    if (file != nullptr) zip_fclose(file);
  }
};

ZipFile::ZipFile(std::unique_ptr<Handle> handle, std::string name) : handle_(std::move(handle)), name_(std::move(name)) {}
// Defaulted here, where Handle is complete: unique_ptr cannot delete a type that is only declared.
ZipFile::ZipFile(ZipFile&&) noexcept = default;
ZipFile& ZipFile::operator=(ZipFile&&) noexcept = default;
ZipFile::~ZipFile() = default;

base::Result<size_t> ZipFile::Read(char* buffer, size_t size) {
  const zip_int64_t got = zip_fread(handle_->file, buffer, size);
  // A CRC mismatch arrives here too, as a negative result once the data has been read.
  if (got < 0) return zipError("read " + base::Quote(name_), zip_file_get_error(handle_->file));
  return static_cast<size_t>(got);
}

ZipReader::ZipReader(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

base::Result<ZipReader> ZipReader::Open(const std::string& path) {
  int code = 0;
  auto handle = std::make_unique<Handle>();
  // ZIP_CHECKCONS makes libzip run extra consistency checks on the archive and refuse to open it
  // when they fail.
  handle->archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (handle->archive == nullptr) return zipErrorCode(code);
  return ZipReader(std::move(handle));
}

size_t ZipReader::Count() const {
  const zip_int64_t count = zip_get_num_entries(handle_->archive, 0);
  return count > 0 ? static_cast<size_t>(count) : 0;
}

base::Result<ZipEntry> ZipReader::Entry(size_t index) const {
  const char* name = zip_get_name(handle_->archive, index, ZIP_FL_ENC_GUESS);
  if (name == nullptr) return zipError("entry " + std::to_string(index), zip_get_error(handle_->archive));
  ZipEntry entry;
  entry.name = name;
  // A final slash of either kind marks a folder, in line with safeJoin, which accepts both.
  entry.directory = entry.name.ends_with('/') || entry.name.ends_with('\\');
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(handle_->archive, index, 0, &system, &attributes) != 0) {
    return zipError("entry " + base::Quote(entry.name), zip_get_error(handle_->archive));
  }
  // Unix systems keep the mode in the upper 16 bits: 0120777 there has the type 0120000, a
  // symbolic link, and the permissions 0777. Entries from other systems keep the defaults of
  // ZipEntry.
  if (system == ZIP_OPSYS_UNIX) {
    const uint32_t mode = attributes >> 16;
    entry.symlink = (mode & kUnixTypeMask) == kUnixSymlink;
    entry.unixMode = mode & 07777;
  }
  return entry;
}

base::Result<ZipFile> ZipReader::OpenFile(size_t index) const {
  auto file = std::make_unique<ZipFile::Handle>();
  file->file = zip_fopen_index(handle_->archive, index, 0);
  if (file->file == nullptr) return zipError("open entry " + std::to_string(index), zip_get_error(handle_->archive));
  const char* name = zip_get_name(handle_->archive, index, ZIP_FL_ENC_GUESS);
  // The name serves only the messages of Read, so a missing one does not make opening fail.
  return ZipFile(std::move(file), name != nullptr ? name : "");
}

}  // namespace vantrel::zapret
