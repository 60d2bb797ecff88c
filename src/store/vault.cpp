/*
 * Seals a secret under a key kept in a file of the user's own and opens it again. Both directions
 * resolve the path and load the key file, whose state decides what happens next: sealing may
 * create or replace the key, opening never does. A blob is the format tag followed by the sealed
 * bytes, so the tag and the purpose string must stay the same for existing blobs to open.
 */
#include "store/vault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/crypto.h"
#include "base/files.h"

namespace vantrel::store {
namespace {

constexpr std::string_view kBlobTag = "VTV1";                      // format version of a protected blob
constexpr std::string_view kPurpose = "vantrelvpn session tokens";  // additional data: what the blob is for
constexpr mode_t kKeyDirMode = 0700;
constexpr mode_t kKeyFileMode = 0600;
constexpr int kCreateAttempts = 3;

// Protect makes a new key for kMissing and kDamaged but stops on kFailed; Unprotect accepts kOk
// alone.
enum class KeyState { kOk, kMissing, kDamaged, kFailed };

// The key is usable only with kOk; the other states come with an error.
struct LoadedKey {
  KeyState state = KeyState::kFailed;
  std::string key;
  base::Error error;
};

LoadedKey Failed(base::Error error) { return {KeyState::kFailed, {}, std::move(error)}; }

// Reads the key file, refusing anything that is not a private regular file of this user.
LoadedKey LoadKey(const std::string& path) {
  // With O_NOFOLLOW a symbolic link at the path fails to open with an error other than ENOENT, so
  // it counts as kFailed and no key is created.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return {KeyState::kMissing, {}, base::SysErrorf(ENOENT, "open " + path)};
    return Failed(base::SysErrorf(errno, "open " + path));
  }
  // Closes the descriptor on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat info {};
  if (::fstat(fd, &info) != 0) return Failed(base::SysErrorf(errno, "stat " + path));
  if (!S_ISREG(info.st_mode)) return Failed(base::Error::New("store: файл ключа " + path + " — не обычный файл"));
  if (info.st_uid != ::geteuid()) {
    return Failed(base::Error::New("store: файл ключа " + path + " принадлежит другому пользователю"));
  }
  // Tightens a mode that is too open instead of refusing it: 0644 & 077 is 044, so the file
  // becomes 0600, while 0600 gives 0 and is left alone.
  if ((info.st_mode & 077) != 0 && ::fchmod(fd, kKeyFileMode) != 0) {
    return Failed(base::SysErrorf(errno, "chmod " + path));
  }

  LoadedKey loaded;
  // The extra byte exposes a file that is too long: with a 32-byte key, a 33-byte file yields 33
  // bytes and fails the size check instead of passing as its first 32.
  char buffer[base::kSealKeySize + 1];
  // A read may return less than asked, so pieces are gathered until end of file or one byte too
  // many. An empty file ends with size 0 and counts as damaged.
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      base::ClearSecret(loaded.key);
      return Failed(base::SysErrorf(errno, "read " + path));
    }
    if (got == 0) break;
    loaded.key.append(buffer, static_cast<size_t>(got));
    if (loaded.key.size() > base::kSealKeySize) break;
  }
  std::string scratch(buffer, sizeof buffer);
  base::ClearSecret(scratch);
  if (loaded.key.size() != base::kSealKeySize) {
    base::ClearSecret(loaded.key);
    loaded.state = KeyState::kDamaged;
    loaded.error = base::Error::New("store: файл ключа " + path + " повреждён");
    return loaded;
  }
  loaded.state = KeyState::kOk;
  return loaded;
}

// Uses up the key: it is wiped whether sealing succeeds or not, so callers must not use it
// afterwards.
base::Result<std::string> SealWith(std::string& key, std::string_view secret) {
  auto sealed = base::Seal(key, secret, kPurpose);
  base::ClearSecret(key);
  if (!sealed.ok()) return sealed.error();
  std::string blob(kBlobTag);
  blob += *sealed;
  return blob;
}

}  // namespace

std::shared_ptr<Vault> DefaultVault() { return std::make_shared<KeyFileVault>(); }

// With XDG_DATA_HOME=/data the result is /data/vantrelvpn/vault.key; unset, empty or relative
// values fall back to the home directory.
base::Result<std::string> DefaultVaultKeyPath() {
  std::string data_home;
  // Only an absolute XDG_DATA_HOME counts; a relative one would move with the working directory.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    data_home = xdg;
  } else {
    auto home = base::HomeDir();
    if (!home.ok()) return base::Error::Errorf("store: негде хранить файл ключа: %w", {home.error()});
    data_home = base::JoinPath(base::JoinPath(*home, ".local"), "share");
  }
  return base::JoinPath(base::JoinPath(data_home, "vantrelvpn"), "vault.key");
}

base::Result<std::string> KeyFileVault::KeyPath() const {
  if (!key_path_.empty()) return key_path_;
  return DefaultVaultKeyPath();
}

base::Result<std::string> KeyFileVault::Protect(std::string_view secret) {
  auto path = KeyPath();
  if (!path.ok()) return path.error();
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    LoadedKey loaded = LoadKey(*path);
    switch (loaded.state) {
      case KeyState::kOk:
        return SealWith(loaded.key, secret);
      // The existing key may still be good, only unreadable now; replacing it would make earlier
      // blobs impossible to open.
      case KeyState::kFailed:
        return loaded.error;
      case KeyState::kMissing: {
        if (base::Error err = base::MakeDirs(base::DirName(*path), kKeyDirMode)) return err;
        std::string key = base::RandomBytes(base::kSealKeySize);
        // Creation must fail if the file exists. If two processes both find no key, the loser gets
        // IsExist, loops and seals under the winner's key rather than overwriting it.
        base::Error err = base::CreateFileAtomic(*path, key, kKeyFileMode);
        if (!err) return SealWith(key, secret);
        base::ClearSecret(key);
        if (!base::IsExist(err)) return err;
        break;  // another process made the key first: use theirs
      }
      case KeyState::kDamaged: {
        // Nothing sealed under a damaged key can be opened again, so a new key loses nothing.
        std::string key = base::RandomBytes(base::kSealKeySize);
        if (base::Error err = base::WriteFileAtomic(*path, key, kKeyFileMode)) {
          base::ClearSecret(key);
          return err;
        }
        return SealWith(key, secret);
      }
    }
  }
  // Reached only when each attempt found no key and then lost the race to create one.
  return base::Error::New("store: файл ключа " + *path + " меняется при каждой попытке");
}

base::Result<std::string> KeyFileVault::Unprotect(std::string_view blob) {
  // Checked before the key file is touched, so the substr below can drop the tag from a blob known
  // to hold it.
  if (!blob.starts_with(kBlobTag)) return base::Error::New("store: токены защищены в неизвестном формате");
  auto path = KeyPath();
  if (!path.ok()) return path.error();
  LoadedKey loaded = LoadKey(*path);
  if (loaded.state != KeyState::kOk) return loaded.error;
  auto secret = base::Open(loaded.key, blob.substr(kBlobTag.size()), kPurpose);
  base::ClearSecret(loaded.key);
  return secret;
}

}  // namespace vantrel::store
