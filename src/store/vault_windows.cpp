// The token vault on Windows: DPAPI, which ties the blob to the signed-in user's credentials.
#include <windows.h>

#include <dpapi.h>

#include <climits>
#include <utility>

#include "base/win32.h"
#include "store/vault.h"

namespace vantrel::store {
namespace {

// No description, no additional entropy and never a prompt: a tokens.bin written by any earlier
// version of the client stays readable.
constexpr DWORD kProtectFlags = CRYPTPROTECT_UI_FORBIDDEN;

// The call reads the input only, although its parameter is not declared const.
base::Result<DATA_BLOB> InputBlob(std::string_view bytes) {
  if (bytes.size() > ULONG_MAX) return base::Error::New("store: токены слишком велики для защиты");
  return DATA_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// Copies the system's output and frees it, wiping it first when it holds the secret.
std::string TakeOutput(DATA_BLOB& output, bool secret) {
  std::string bytes(reinterpret_cast<const char*>(output.pbData), output.cbData);
  if (secret) ::SecureZeroMemory(output.pbData, output.cbData);
  ::LocalFree(output.pbData);
  output = {};
  return bytes;
}

class DpapiVault final : public Vault {
 public:
  base::Result<std::string> Protect(std::string_view secret) override {
    auto input = InputBlob(secret);
    if (!input.ok()) return input.error();
    DATA_BLOB output{};
    if (!::CryptProtectData(&*input, nullptr, nullptr, nullptr, nullptr, kProtectFlags, &output)) {
      return base::LastSystemError("CryptProtectData");
    }
    return TakeOutput(output, false);
  }

  base::Result<std::string> Unprotect(std::string_view blob) override {
    auto input = InputBlob(blob);
    if (!input.ok()) return input.error();
    DATA_BLOB output{};
    if (!::CryptUnprotectData(&*input, nullptr, nullptr, nullptr, nullptr, kProtectFlags, &output)) {
      return base::LastSystemError("CryptUnprotectData");
    }
    return TakeOutput(output, true);
  }
};

}  // namespace

std::shared_ptr<Vault> DefaultVault() { return std::make_shared<DpapiVault>(); }

}  // namespace vantrel::store
