// The system's half of crypto.cpp: the calls that OpenSSL makes here and BCrypt on Windows. The
// blob layout, the size checks and the error texts stay in crypto.cpp, so that both systems read
// each other's blobs and say the same.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::base::crypto_system {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// Fills `size` bytes at `out` from the system's secure random source; false when it failed.
bool FillRandom(char* out, size_t size);

// AES-256-GCM. `out` receives as many bytes as the input has; `tag` holds kTagSize bytes.
// Failures are CallFailed errors; a message that does not authenticate is AuthenticationFailed.
Error GcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext, std::string_view aad,
              char* out, char* tag);
Error GcmOpen(std::string_view key, std::string_view nonce, std::string_view ciphertext, std::string_view aad,
              std::string_view tag, char* out);

// Overwrites the bytes in a way the compiler keeps.
void Wipe(void* bytes, size_t size);

// Defined in crypto.cpp, shared by both systems.
Error CallFailed(std::string_view call, std::string_view reason);
Error AuthenticationFailed();
// A failure that leaves no secret trustworthy: logs it and ends the process.
[[noreturn]] void Fatal(std::string_view what);

}  // namespace vantrel::base::crypto_system
