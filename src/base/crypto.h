// Random bytes, identifiers, SHA-256 and authenticated encryption (OpenSSL's libcrypto behind it, BCrypt on
// Windows; a blob sealed on one system opens on the other).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vantrel::base {

// `n` bytes from the system's secure random source. A failing source would make every key and
// identifier guessable, so it ends the process instead of returning.
std::string RandomBytes(size_t n);

std::string HexLower(std::string_view bytes);

// A random (version 4, variant 10) UUID in its lower-case 8-4-4-4-12 form.
std::string NewUUIDv4();

inline constexpr size_t kSha256Size = 32;

// The SHA-256 digest of `data` as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);

// SHA-256 over data that arrives in pieces (downloads).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void Update(std::string_view data);
  // The digest of everything so far (32 bytes); more data may follow.
  std::string Sum() const;
  std::string HexSum() const { return HexLower(Sum()); }

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// AES-256-GCM. Seal gives nonce (12 random bytes) + ciphertext + tag (16 bytes); Open fails when
// the key, the additional data `aad` or any byte of `sealed` is not what Seal used.
inline constexpr size_t kSealKeySize = 32;
inline constexpr size_t kSealOverhead = 12 + 16;
Result<std::string> Seal(std::string_view key, std::string_view plaintext, std::string_view aad);
Result<std::string> Open(std::string_view key, std::string_view sealed, std::string_view aad);

// Overwrites `secret` with zeros in a way the compiler keeps, then empties it.
void ClearSecret(std::string& secret);

}  // namespace vantrel::base
