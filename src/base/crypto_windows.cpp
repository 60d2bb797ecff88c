/*
 * Implements the system calls of crypto_system and the Sha256 class with Windows' BCrypt. The
 * AES-GCM and SHA-256 algorithm handles are opened on first use and shared by the process, while
 * each seal or open imports its key afresh and destroys it on return. BCrypt takes the nonce,
 * additional data and tag together in one structure, so a message is handled in a single call.
 * Cipher failures are returned as errors, and SHA-256 failures end the process.
 */
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "base/crypto.h"
#include "base/crypto_system.h"

namespace vantrel::base {
namespace crypto_system {
namespace {

// Told apart from other failures so that a message that does not authenticate gives the same error
// as in the OpenSSL half.
constexpr NTSTATUS kAuthTagMismatch = static_cast<NTSTATUS>(0xC000A002L);  // STATUS_AUTH_TAG_MISMATCH

// Error codes have the top bit set and are negative as a signed NTSTATUS, as with 0xC000A002; zero
// and positive values are successes.
bool Succeeded(NTSTATUS status) { return status >= 0; }

std::string StatusText(NTSTATUS status) {
  char text[32];
  std::snprintf(text, sizeof text, "NTSTATUS 0x%08lX", static_cast<unsigned long>(status));
  return text;
}

// The calls take writable pointers even for what they only read.
PUCHAR Bytes(std::string_view text) {
  return text.empty() ? nullptr : reinterpret_cast<PUCHAR>(const_cast<char*>(text.data()));
}
ULONG Length(std::string_view text) { return static_cast<ULONG>(text.size()); }  // crypto.cpp bounds the sizes

// An algorithm opened once for the whole process; BCrypt lets threads share the handle.
struct Algorithm {
  BCRYPT_ALG_HANDLE handle = nullptr;
  // Kept beside the handle so that each later user can see and report a failed opening; check it
  // before using the handle.
  NTSTATUS status = 0;
};

// Pass a null `chaining_mode` for hashes, which have none.
Algorithm OpenAlgorithm(const wchar_t* name, const wchar_t* chaining_mode) {
  Algorithm algorithm;
  algorithm.status = ::BCryptOpenAlgorithmProvider(&algorithm.handle, name, nullptr, 0);
  if (Succeeded(algorithm.status) && chaining_mode != nullptr) {
    // The size is in bytes and includes the terminating zero: the 15 characters of
    // "ChainingModeGCM" give 16 * 2 = 32.
    algorithm.status = ::BCryptSetProperty(algorithm.handle, BCRYPT_CHAINING_MODE,
                                           reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(chaining_mode)),
                                           static_cast<ULONG>((wcslen(chaining_mode) + 1) * sizeof(wchar_t)), 0);
  }
  return algorithm;
}

const Algorithm& AesGcm() {
  // A local static is initialised once even when several threads arrive together. A failed opening
  // is remembered too, and not tried again.
  static const Algorithm algorithm = OpenAlgorithm(BCRYPT_AES_ALGORITHM, BCRYPT_CHAIN_MODE_GCM);
  return algorithm;
}

struct KeyDestroy {
  void operator()(void* key) const { ::BCryptDestroyKey(key); }
};
using Key = std::unique_ptr<void, KeyDestroy>;

Result<Key> ImportKey(std::string_view secret) {
  const Algorithm& aes = AesGcm();
  if (!Succeeded(aes.status)) return CallFailed("BCryptOpenAlgorithmProvider AES-GCM", StatusText(aes.status));
  BCRYPT_KEY_HANDLE key = nullptr;
  // The null buffer with size 0 lets BCrypt allocate the key object itself, so there is no buffer
  // here that has to outlive the key.
  const NTSTATUS status = ::BCryptGenerateSymmetricKey(aes.handle, &key, nullptr, 0, Bytes(secret), Length(secret), 0);
  if (!Succeeded(status)) return CallFailed("BCryptGenerateSymmetricKey", StatusText(status));
  return Key(key);
}

// The result only points at the nonce, the additional data and the tag, so all three must stay
// alive and in place until the cipher call returns.
BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO ModeInfo(std::string_view nonce, std::string_view aad, PUCHAR tag) {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  // Sets the structure's size and version, which BCrypt checks, and clears the rest; it has to run
  // before the fields are filled.
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = Bytes(nonce);
  info.cbNonce = Length(nonce);
  info.pbAuthData = Bytes(aad);
  info.cbAuthData = Length(aad);
  info.pbTag = tag;
  info.cbTag = static_cast<ULONG>(kTagSize);
  return info;
}

}  // namespace

bool FillRandom(char* out, size_t size) {
  // The system-preferred generator is chosen by the flag, which requires the null algorithm
  // handle.
  return Succeeded(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out), static_cast<ULONG>(size),
                                     BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

Error GcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext, std::string_view aad,
              char* out, char* tag) {
  auto imported = ImportKey(key);
  if (!imported.ok()) return imported.error();
  // For sealing, the tag pointer is an output: BCryptEncrypt writes the 16 bytes there.
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = ModeInfo(nonce, aad, reinterpret_cast<PUCHAR>(tag));
  ULONG written = 0;
  // The separate IV stays null because the nonce is in `info`. Without the padding flag the output
  // is exactly as long as the input, so `out` needs no extra room.
  const NTSTATUS status = ::BCryptEncrypt(imported->get(), Bytes(plaintext), Length(plaintext), &info, nullptr, 0,
                                          reinterpret_cast<PUCHAR>(out), Length(plaintext), &written, 0);
  if (!Succeeded(status)) return CallFailed("BCryptEncrypt", StatusText(status));
  return {};
}

Error GcmOpen(std::string_view key, std::string_view nonce, std::string_view ciphertext, std::string_view aad,
              std::string_view tag, char* out) {
  auto imported = ImportKey(key);
  if (!imported.ok()) return imported.error();
  // For opening, the tag is an input that BCryptDecrypt compares with the one it computes.
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = ModeInfo(nonce, aad, Bytes(tag));
  ULONG written = 0;
  const NTSTATUS status = ::BCryptDecrypt(imported->get(), Bytes(ciphertext), Length(ciphertext), &info, nullptr, 0,
                                          reinterpret_cast<PUCHAR>(out), Length(ciphertext), &written, 0);
  // Must come before the general check, which would also match this status and report it as a
  // failed call.
  if (status == kAuthTagMismatch) return AuthenticationFailed();
  if (!Succeeded(status)) return CallFailed("BCryptDecrypt", StatusText(status));
  return {};
}

void Wipe(void* bytes, size_t size) { ::SecureZeroMemory(bytes, size); }

}  // namespace crypto_system

namespace {

const crypto_system::Algorithm& Sha256Algorithm() {
  static const crypto_system::Algorithm algorithm = crypto_system::OpenAlgorithm(BCRYPT_SHA256_ALGORITHM, nullptr);
  return algorithm;
}

// Returns a handle that the caller owns and must destroy, which Ctx does. It never returns null,
// since a failure ends the process.
BCRYPT_HASH_HANDLE NewHash() {
  const crypto_system::Algorithm& sha256 = Sha256Algorithm();
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!crypto_system::Succeeded(sha256.status) ||
      !crypto_system::Succeeded(::BCryptCreateHash(sha256.handle, &hash, nullptr, 0, nullptr, 0, 0))) {
    crypto_system::Fatal("SHA-256 init");
  }
  return hash;
}

}  // namespace

struct Sha256::Ctx {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Ctx() {
    // The handle is still null when Sum's copy could not be made, or before the constructor has
    // stored one.
    if (hash != nullptr) ::BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) { ctx_->hash = NewHash(); }

// Ctx is complete only from here on, and unique_ptr needs that to destroy it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::string_view data) {
  while (!data.empty()) {
    // BCryptHashData takes a 32-bit length, so larger input goes in pieces of at most 1 GiB: 2.5
    // GiB takes three calls. Empty data makes no call and leaves the digest unchanged.
    const std::string_view piece = data.substr(0, std::min<size_t>(data.size(), 1 << 30));
    if (!crypto_system::Succeeded(::BCryptHashData(ctx_->hash, crypto_system::Bytes(piece), crypto_system::Length(piece), 0))) {
      crypto_system::Fatal("SHA-256 update");
    }
    data.remove_prefix(piece.size());
  }
}

std::string Sha256::Sum() const {
  // Finish a copy so that the running state can take more data.
  Ctx copy;
  std::string digest(kSha256Size, '\0');
  // Finishing ends a hash object for further data, so only the duplicate is finished. The output
  // size passed has to equal the digest's 32 bytes.
  if (!crypto_system::Succeeded(::BCryptDuplicateHash(ctx_->hash, &copy.hash, nullptr, 0, 0)) ||
      !crypto_system::Succeeded(::BCryptFinishHash(copy.hash, reinterpret_cast<PUCHAR>(digest.data()),
                                                   static_cast<ULONG>(kSha256Size), 0))) {
    crypto_system::Fatal("SHA-256 final");
  }
  return digest;
}

}  // namespace vantrel::base
