// The settings store: one per-user directory holding the settings record (state.json) and the
// protected session tokens (tokens.bin), and the wipe that erases the client's files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "store/vault.h"

namespace vantrel::store {

// Names of the files in the settings directory. Start-up gives the engine kEngineLogFile.
inline constexpr std::string_view kStateFile = "state.json";
inline constexpr std::string_view kTokensFile = "tokens.bin";
inline constexpr std::string_view kAppLogFile = "vantrelvpn.log";
inline constexpr std::string_view kEngineLogFile = "vantrelvpn-engine.log";

// The settings directory: this folder under LOCALAPPDATA, or kHiddenDirName in the home directory.
inline constexpr std::string_view kDirName = "VantrelVPN";
inline constexpr std::string_view kHiddenDirName = ".vantrelvpn";

inline constexpr mode_t kDirMode = 0700;
inline constexpr mode_t kFileMode = 0600;

// The persisted settings record.
struct State {
  std::string InstallationID;  // random UUID v4 naming this installation; made by the store
  std::string DeviceID;        // the backend's identifier of this device
  std::string Email;           // the signed-in account, trimmed and in lower case
  std::string LastRegionID;    // empty when the region is chosen automatically
  bool AutoRegion = false;
  std::string Transport;       // "", "vless" or "hysteria2"
  std::string Mode;            // "" for the tunnel, "zapret" for the bypass engine
  std::string ZapretStrategy;
  std::optional<bool> BlockOnDrop;  // absent: never chosen
  int64_t SeenUpdateVersionCode = 0;
  std::vector<std::string> PolicyAPIHosts;
  // Usage counted but not yet accepted by the backend, sent with the next session's first report.
  int64_t UnsentBytesUp = 0;
  int64_t UnsentBytesDown = 0;

  // Traffic stays closed after a loss unless the person explicitly chose otherwise.
  bool BlockTrafficOnDrop() const { return BlockOnDrop.value_or(true); }

  bool operator==(const State&) const = default;
};

// The record's file form: two-space indent, keys in a fixed order, optional keys left out when
// unset, no trailing newline.
std::string MarshalState(const State& state);

// The settings directory for this user (LOCALAPPDATA or the home directory); not created.
base::Result<std::string> SettingsDir();

class Store {
 public:
  using Mutator = std::function<void(store::State&)>;

  // Opens the store in SettingsDir().
  static base::Result<std::shared_ptr<Store>> Open(std::shared_ptr<Vault> vault = nullptr);
  // Creates `dir` (0700) when missing and loads state.json from it, writing a fresh record when
  // there is none, it is not valid JSON or it has no installation identifier. A null `vault`
  // means DefaultVault().
  static base::Result<std::shared_ptr<Store>> OpenAt(std::string dir, std::shared_ptr<Vault> vault = nullptr);

  const std::string& Dir() const { return dir_; }

  // A copy of the record.
  store::State State() const;
  // Changes the record and writes it. On a write error the change stays in memory and goes out with
  // the next successful write. `mutate` must be short and must not call the store.
  base::Error Update(const Mutator& mutate);

  // Protects and writes `secret` to tokens.bin; an empty one deletes the file.
  base::Error SaveSecret(std::string_view secret);
  // The stored secret; empty when there is none or it cannot be unprotected (another user's or
  // machine's file, damage). Takes no lock: it is called once at start, before tokens are written.
  base::Result<std::string> LoadSecret() const;

  // Deletes state.json, tokens.bin and both log files, then writes a fresh record.
  base::Error Wipe();

 private:
  Store(std::string dir, std::shared_ptr<Vault> vault);

  base::Error Load();
  base::Error Persist();  // needs mu_
  std::string PathOf(std::string_view name) const;

  const std::string dir_;
  const std::shared_ptr<Vault> vault_;
  mutable std::mutex mu_;
  store::State state_;  // guarded by mu_; the file holds the last state written successfully
};

}  // namespace vantrel::store
