/*
 * Implements the system calls of crypto_system and the Sha256 class with OpenSSL's EVP interface.
 * Each seal or open builds its own cipher context and feeds it in a fixed order: key and nonce,
 * additional data, message, and then the final step that makes or checks the tag. Cipher failures
 * are returned as errors, but a context that can't be allocated and any failing SHA-256 step end
 * the process. A Sha256 object owns one running digest context, which Sum copies and never
 * finishes.
 */
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "base/crypto.h"
#include "base/crypto_system.h"

namespace vantrel::base {
namespace crypto_system {
namespace {

const unsigned char* Bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }
unsigned char* Bytes(char* text) { return reinterpret_cast<unsigned char*>(text); }
int Length(std::string_view text) { return static_cast<int>(text.size()); }  // crypto.cpp bounds the sizes

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

CipherCtx NewCipherCtx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) Fatal("EVP_CIPHER_CTX_new");
  return ctx;
}

// An OpenSSL call failed for a reason other than the data: says which, and clears the thread's
// error queue so that it does not grow.
Error OpenSSLFailed(std::string_view call) {
  // Takes the oldest queued error, which is the nearest to the cause, before the rest are dropped.
  // With an empty queue the reason stays empty and CallFailed names only the call.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char reason[256] = {};
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  return CallFailed(call, reason);
}

}  // namespace

// RAND_bytes can return 0 or a negative number on failure, so only 1 counts as success.
bool FillRandom(char* out, size_t size) { return RAND_bytes(Bytes(out), static_cast<int>(size)) == 1; }

Error GcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext, std::string_view aad,
              char* out, char* tag) {
  CipherCtx ctx = NewCipherCtx();
  int length = 0;
  // No nonce length is set, because the GCM default of 12 bytes equals kNonceSize; another size
  // would need an extra control call here.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(nonce)) != 1) {
    return OpenSSLFailed("EVP_EncryptInit_ex");
  }
  // A null output marks the bytes as additional data: authenticated but not encrypted. They have
  // to go in before the message.
  if (EVP_EncryptUpdate(ctx.get(), nullptr, &length, Bytes(aad), Length(aad)) != 1) {
    return OpenSSLFailed("EVP_EncryptUpdate");
  }
  if (EVP_EncryptUpdate(ctx.get(), Bytes(out), &length, Bytes(plaintext), Length(plaintext)) != 1) {
    return OpenSSLFailed("EVP_EncryptUpdate");
  }
  int tail = 0;
  // GCM has no padding, so this writes no more bytes, but it completes the tag, which can't be
  // read before it.
  if (EVP_EncryptFinal_ex(ctx.get(), Bytes(out) + length, &tail) != 1) return OpenSSLFailed("EVP_EncryptFinal_ex");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    return OpenSSLFailed("EVP_CTRL_GCM_GET_TAG");
  }
  return {};
}

Error GcmOpen(std::string_view key, std::string_view nonce, std::string_view ciphertext, std::string_view aad,
              std::string_view tag, char* out) {
  CipherCtx ctx = NewCipherCtx();
  int length = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(nonce)) != 1) {
    return OpenSSLFailed("EVP_DecryptInit_ex");
  }
  if (EVP_DecryptUpdate(ctx.get(), nullptr, &length, Bytes(aad), Length(aad)) != 1) {
    return OpenSSLFailed("EVP_DecryptUpdate");
  }
  if (EVP_DecryptUpdate(ctx.get(), Bytes(out), &length, Bytes(ciphertext), Length(ciphertext)) != 1) {
    return OpenSSLFailed("EVP_DecryptUpdate");
  }
  std::string expected_tag(tag);  // the call wants a writable buffer
  // The tag must be in place before the final step, which compares it with the computed one.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), expected_tag.data()) != 1) {
    return OpenSSLFailed("EVP_CTRL_GCM_SET_TAG");
  }
  int tail = 0;
  // Until this succeeds the bytes in `out` are unverified, and the caller must not use them.
  // Failure here means a wrong key, nonce, additional data, ciphertext or tag, so it gets its own
  // error.
  if (EVP_DecryptFinal_ex(ctx.get(), Bytes(out) + length, &tail) != 1) {
    ERR_clear_error();
    return AuthenticationFailed();
  }
  return {};
}

void Wipe(void* bytes, size_t size) { OPENSSL_cleanse(bytes, size); }

}  // namespace crypto_system

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
  // Freeing a null context does nothing, so this also holds for a Ctx whose allocation failed.
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) {
    crypto_system::Fatal("SHA-256 init");
  }
}

// Defaulted here and not in the header, because unique_ptr needs the complete Ctx to destroy it. A
// moved-from hasher has no Ctx and may only be destroyed or assigned to.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::string_view data) {
  if (EVP_DigestUpdate(ctx_->md, data.data(), data.size()) != 1) crypto_system::Fatal("SHA-256 update");
}

std::string Sha256::Sum() const {
  // Finish a copy so that the running state can take more data.
  Ctx copy;
  copy.md = EVP_MD_CTX_new();
  if (copy.md == nullptr || EVP_MD_CTX_copy_ex(copy.md, ctx_->md) != 1) crypto_system::Fatal("SHA-256 copy");
  std::string digest(kSha256Size, '\0');
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(copy.md, reinterpret_cast<unsigned char*>(digest.data()), &length) != 1 || length != kSha256Size) {
    crypto_system::Fatal("SHA-256 final");
  }
  return digest;
}

}  // namespace vantrel::base
