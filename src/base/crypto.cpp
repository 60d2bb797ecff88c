#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "base/log.h"

namespace vantrel::base {
namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

[[noreturn]] void Fatal(std::string_view what) {
  log::Printf("crypto: сбой %s; работа остановлена: ни одному секрету больше нельзя доверять", {what});
  std::abort();
}

const unsigned char* Bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }
unsigned char* Bytes(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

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
Error CipherError(std::string_view call) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text = "crypto: сбой ";
  text += call;
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += ": ";
    text += reason;
  }
  return Error::New(std::move(text));
}

Error CheckSizes(std::string_view key, std::string_view data, std::string_view aad) {
  if (key.size() != kSealKeySize) return Error::New("crypto: ключ AES-256 должен быть длиной 32 байта");
  if (data.size() > INT_MAX - 64 || aad.size() > INT_MAX) return Error::New("crypto: сообщение слишком длинное");
  return {};
}

}  // namespace

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  for (size_t done = 0; done < n;) {
    int chunk = static_cast<int>(std::min<size_t>(n - done, 1 << 20));
    if (RAND_bytes(Bytes(out) + done, chunk) != 1) Fatal("the system random source (RAND_bytes)");
    done += static_cast<size_t>(chunk);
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
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);  // variant 10
  std::string hex = HexLower(bytes);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) Fatal("SHA-256 init");
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::string_view data) {
  if (EVP_DigestUpdate(ctx_->md, data.data(), data.size()) != 1) Fatal("SHA-256 update");
}

std::string Sha256::Sum() const {
  // Finish a copy so that the running state can take more data.
  Ctx copy;
  copy.md = EVP_MD_CTX_new();
  if (copy.md == nullptr || EVP_MD_CTX_copy_ex(copy.md, ctx_->md) != 1) Fatal("SHA-256 copy");
  std::string digest(kSha256Size, '\0');
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(copy.md, Bytes(digest), &length) != 1 || length != kSha256Size) Fatal("SHA-256 final");
  return digest;
}

std::string Sha256Hex(std::string_view data) {
  Sha256 hasher;
  hasher.Update(data);
  return hasher.HexSum();
}

Result<std::string> Seal(std::string_view key, std::string_view plaintext, std::string_view aad) {
  if (Error err = CheckSizes(key, plaintext, aad)) return err;
  std::string out = RandomBytes(kNonceSize);
  out.resize(kNonceSize + plaintext.size() + kTagSize);

  CipherCtx ctx = NewCipherCtx();
  int length = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(out)) != 1) {
    return CipherError("EVP_EncryptInit_ex");
  }
  if (EVP_EncryptUpdate(ctx.get(), nullptr, &length, Bytes(aad), static_cast<int>(aad.size())) != 1) {
    return CipherError("EVP_EncryptUpdate");
  }
  unsigned char* cipher = Bytes(out) + kNonceSize;
  if (EVP_EncryptUpdate(ctx.get(), cipher, &length, Bytes(plaintext), static_cast<int>(plaintext.size())) != 1) {
    return CipherError("EVP_EncryptUpdate");
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), cipher + length, &tail) != 1) return CipherError("EVP_EncryptFinal_ex");
  unsigned char* tag = Bytes(out) + kNonceSize + plaintext.size();
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    return CipherError("EVP_CTRL_GCM_GET_TAG");
  }
  return out;
}

Result<std::string> Open(std::string_view key, std::string_view sealed, std::string_view aad) {
  if (Error err = CheckSizes(key, sealed, aad)) return err;
  if (sealed.size() < kSealOverhead) return Error::New("crypto: запечатанное сообщение слишком короткое");
  std::string_view nonce = sealed.substr(0, kNonceSize);
  std::string_view cipher = sealed.substr(kNonceSize, sealed.size() - kSealOverhead);
  std::string tag(sealed.substr(sealed.size() - kTagSize));

  CipherCtx ctx = NewCipherCtx();
  std::string out(cipher.size(), '\0');
  int length = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(nonce)) != 1) {
    return CipherError("EVP_DecryptInit_ex");
  }
  if (EVP_DecryptUpdate(ctx.get(), nullptr, &length, Bytes(aad), static_cast<int>(aad.size())) != 1) {
    return CipherError("EVP_DecryptUpdate");
  }
  if (EVP_DecryptUpdate(ctx.get(), Bytes(out), &length, Bytes(cipher), static_cast<int>(cipher.size())) != 1) {
    return CipherError("EVP_DecryptUpdate");
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), Bytes(tag)) != 1) {
    return CipherError("EVP_CTRL_GCM_SET_TAG");
  }
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), Bytes(out) + length, &tail) != 1) {
    ERR_clear_error();
    ClearSecret(out);
    return Error::New("crypto: сообщение не прошло проверку подлинности");
  }
  return out;
}

void ClearSecret(std::string& secret) {
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace vantrel::base
