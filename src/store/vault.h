// The token vault: protects the session tokens for the current user before they reach tokens.bin.
// On Windows DPAPI does it; on other systems a per-user key kept outside the settings directory plays
// DPAPI's role.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace vantrel::store {

class Vault {
 public:
  virtual ~Vault() = default;

  // The protected form of `secret` (not empty), which only this user can turn back.
  virtual base::Result<std::string> Protect(std::string_view secret) = 0;
  // The secret again; an error when the blob is damaged or was protected for someone else.
  virtual base::Result<std::string> Unprotect(std::string_view blob) = 0;
};

// This system's vault: DPAPI for the signed-in user on Windows, a KeyFileVault with its default key
// file elsewhere.
std::shared_ptr<Vault> DefaultVault();

#ifndef _WIN32
// Seals with AES-256-GCM under a random 256-bit key in a file of the user's own (folder 0700,
// file 0600), made on first use. Blobs start with a version tag; the additional data names their
// purpose so that a blob sealed for something else never opens as tokens.
class KeyFileVault final : public Vault {
 public:
  // The default key file, found afresh on each use: ${XDG_DATA_HOME:-$HOME/.local/share}/vantrelvpn/vault.key.
  KeyFileVault() = default;
  explicit KeyFileVault(std::string key_path) : key_path_(std::move(key_path)) {}

  base::Result<std::string> Protect(std::string_view secret) override;
  base::Result<std::string> Unprotect(std::string_view blob) override;

 private:
  base::Result<std::string> KeyPath() const;

  std::string key_path_;  // empty: the default
};

// The key file's default place (see KeyFileVault()).
base::Result<std::string> DefaultVaultKeyPath();
#endif

}  // namespace vantrel::store
