/*
 * Turns the few primitives that each system supplies into the calls the rest of the program uses:
 * random bytes, hex text, UUIDs, one-shot digests and sealed blobs. Seal and Open check the sizes
 * first, then lay out or cut up the blob, and leave the cipher itself to GcmSeal and GcmOpen.
 * Failures that a caller can handle come back as an Error, while a failing random source ends the
 * process through Fatal. No state is kept between calls.
 */
#include "base/crypto.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "base/crypto_system.h"
#include "base/log.h"

namespace vantrel::base {
namespace crypto_system {

Error CallFailed(std::string_view call, std::string_view reason) {
  std::string text = "crypto: сбой ";
  text += call;
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  return Error::New(std::move(text));
}

Error AuthenticationFailed() { return Error::New("crypto: сообщение не прошло проверку подлинности"); }

void Fatal(std::string_view what) {
  log::Printf("crypto: сбой %s; работа остановлена: ни одному секрету больше нельзя доверять", {what});
  std::abort();
}

}  // namespace crypto_system

namespace {

using crypto_system::kNonceSize;
using crypto_system::kTagSize;
static_assert(kSealOverhead == kNonceSize + kTagSize);

// Runs before any cipher call, because the OpenSSL half narrows these sizes to int without a check
// of its own. The margin of 64 keeps a plaintext plus its 28 bytes of overhead within int.
Error CheckSizes(std::string_view key, std::string_view data, std::string_view aad) {
  if (key.size() != kSealKeySize) return Error::New("crypto: ключ AES-256 должен быть длиной 32 байта");
  if (data.size() > INT_MAX - 64 || aad.size() > INT_MAX) return Error::New("crypto: сообщение слишком длинное");
  return {};
}

}  // namespace

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // Asks for at most 1 MiB at a time, so a size always fits the narrower integer types of the
  // system calls. For example, 2.5 MiB takes three calls, and zero bytes take none.
  for (size_t done = 0; done < n;) {
    const size_t chunk = std::min<size_t>(n - done, 1 << 20);
    if (!crypto_system::FillRandom(out.data() + done, chunk)) crypto_system::Fatal("the system random source");
    done += chunk;
  }
  return out;
}

std::string HexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::string NewUUIDv4() {
  std::string bytes = RandomBytes(16);
  // Only the high half of the byte is replaced, so 0xAB becomes 0x4B; byte 6 gives hex digits 12
  // and 13, which puts the "4" at the start of the third group.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);  // version 4
  // Keeps the low six bits, so 0xFF becomes 0xBF and the fourth group opens with 8, 9, a or b.
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);  // variant 10
  std::string hex = HexLower(bytes);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

std::string Sha256Hex(std::string_view data) {
  Sha256 hasher;
  hasher.Update(data);
  return hasher.HexSum();
}

// The blob: nonce, then the ciphertext, then the tag.
Result<std::string> Seal(std::string_view key, std::string_view plaintext, std::string_view aad) {
  if (Error err = CheckSizes(key, plaintext, aad)) return err;
  std::string out = RandomBytes(kNonceSize);
  // The final size is set before any pointer into the string is taken, since a later resize could
  // move the buffer under them.
  out.resize(kNonceSize + plaintext.size() + kTagSize);
  const std::string_view nonce(out.data(), kNonceSize);
  char* cipher = out.data() + kNonceSize;
  if (Error err = crypto_system::GcmSeal(key, nonce, plaintext, aad, cipher, cipher + plaintext.size())) return err;
  return out;
}

Result<std::string> Open(std::string_view key, std::string_view sealed, std::string_view aad) {
  if (Error err = CheckSizes(key, sealed, aad)) return err;
  // Must come before the cuts below: the sizes are unsigned, so a shorter blob would make the
  // subtraction wrap. Exactly 28 bytes is valid and opens to an empty string.
  if (sealed.size() < kSealOverhead) return Error::New("crypto: запечатанное сообщение слишком короткое");
  const std::string_view nonce = sealed.substr(0, kNonceSize);
  const std::string_view cipher = sealed.substr(kNonceSize, sealed.size() - kSealOverhead);
  const std::string_view tag = sealed.substr(sealed.size() - kTagSize);

  std::string out(cipher.size(), '\0');
  if (Error err = crypto_system::GcmOpen(key, nonce, cipher, aad, tag, out.data())) {
    // GcmOpen may have written decrypted bytes before the tag was checked, so they are wiped and
    // never reach the caller.
    ClearSecret(out);
    return err;
  }
  return out;
}

void ClearSecret(std::string& secret) {
  crypto_system::Wipe(secret.data(), secret.size());
  secret.clear();
}

}  // namespace vantrel::base
