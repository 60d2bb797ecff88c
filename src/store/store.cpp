/*
 * Keeps one settings record in memory and mirrors it to a JSON file, beside a token file whose
 * content passes through a vault. Opening makes the directory, loads the record or gives it an
 * identity, and hands out the store only after that has worked. Later changes take one mutex,
 * alter the record in memory and then rewrite the file as a whole, so after a failed write memory
 * is ahead of the disk. Tokens are not held in memory: saving and loading go straight to their
 * file.
 */
#include "store/store.h"

#include <cstdlib>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace vantrel::store {
namespace {

namespace json = base::json;

// The record from the file's text; any parse or type error gives an error (and no partial record).
base::Result<State> ParseState(std::string_view text) {
  auto value = json::Parse(text);
  if (!value.ok()) return value.error();
  // Keys the text lacks keep the struct's defaults, so a stored record without auto_region loads
  // as false, although a fresh one says true.
  State state;
  json::Reader reader(*value);
  reader.Field("installation_id", state.InstallationID)
      .Field("device_id", state.DeviceID)
      .Field("email", state.Email)
      .Field("last_region_id", state.LastRegionID)
      .Field("auto_region", state.AutoRegion)
      .Field("transport", state.Transport)
      .Field("mode", state.Mode)
      .Field("zapret_strategy", state.ZapretStrategy)
      .Field("block_on_drop", state.BlockOnDrop)
      .Field("seen_update_version_code", state.SeenUpdateVersionCode)
      .Field("policy_api_hosts", state.PolicyAPIHosts)
      .Field("unsent_bytes_up", state.UnsentBytesUp)
      .Field("unsent_bytes_down", state.UnsentBytesDown);
  // Checked once after the whole chain. By now `state` may be half filled, and returning the error
  // is what discards it.
  if (base::Error err = reader.error()) return err;
  return state;
}

State FreshState() {
  State state;
  state.InstallationID = base::NewUUIDv4();
  // The struct's own default is false, so a fresh record has to set this itself.
  state.AutoRegion = true;
  return state;
}

}  // namespace

std::string MarshalState(const State& state) {
  // Keys come out in the order they are assigned here; moving a line changes the file's text.
  json::Ordered record = json::Ordered::object();
  record["installation_id"] = state.InstallationID;
  record["device_id"] = state.DeviceID;
  record["email"] = state.Email;
  record["last_region_id"] = state.LastRegionID;
  record["auto_region"] = state.AutoRegion;
  record["transport"] = state.Transport;
  record["mode"] = state.Mode;
  record["zapret_strategy"] = state.ZapretStrategy;
  // Tests presence, not value: an explicit false must reach the file, or the next load would see
  // "never chosen" and block traffic again.
  if (state.BlockOnDrop.has_value()) record["block_on_drop"] = *state.BlockOnDrop;
  // Leaving out a zero loses nothing, because ParseState starts from a default record and reads
  // the missing key back as zero.
  if (state.SeenUpdateVersionCode != 0) record["seen_update_version_code"] = state.SeenUpdateVersionCode;
  if (!state.PolicyAPIHosts.empty()) record["policy_api_hosts"] = state.PolicyAPIHosts;
  if (state.UnsentBytesUp != 0) record["unsent_bytes_up"] = state.UnsentBytesUp;
  if (state.UnsentBytesDown != 0) record["unsent_bytes_down"] = state.UnsentBytesDown;
  return json::Marshal(record, 2);
}

base::Result<std::string> SettingsDir() {
  // A blank value counts as absent, but a present one is used exactly as given.
  if (const char* local = std::getenv("LOCALAPPDATA"); local != nullptr && !base::IsBlank(local)) {
    return base::JoinPath(local, kDirName);
  }
  auto home = base::HomeDir();
  if (!home.ok()) return base::Error::Errorf("store: не найден каталог пользователя: %w", {home.error()});
  return base::JoinPath(*home, kHiddenDirName);
}

Store::Store(std::string dir, std::shared_ptr<Vault> vault) : dir_(std::move(dir)), vault_(std::move(vault)) {}

base::Result<std::shared_ptr<Store>> Store::Open(std::shared_ptr<Vault> vault) {
  auto dir = SettingsDir();
  if (!dir.ok()) return dir.error();
  return OpenAt(std::move(dir).value(), std::move(vault));
}

base::Result<std::shared_ptr<Store>> Store::OpenAt(std::string dir, std::shared_ptr<Vault> vault) {
  if (base::Error err = base::MakeDirs(dir, kDirMode)) {
    return base::Error::Errorf("store: не удалось создать %s: %w", {dir, err});
  }
  if (!vault) vault = DefaultVault();
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<Store> store(new Store(std::move(dir), std::move(vault)));
  if (base::Error err = store->Load()) return err;
  return store;
}

base::Error Store::Load() {
  std::lock_guard lock(mu_);  // not shared yet; taken so that Persist's rule holds everywhere
  auto content = base::ReadFile(PathOf(kStateFile));
  if (content.ok()) {
    auto parsed = ParseState(*content);
    // Nothing of a file that does not read as a whole survives.
    state_ = parsed.ok() ? std::move(parsed).value() : store::State{};
  } else if (!base::IsNotExist(content.error())) {
    // Returns before anything is written, so a file that exists but cannot be read is not replaced
    // by a fresh record.
    return base::Error::Errorf("store: не удалось прочитать состояние: %w", {content.error()});
  }
  // One check covers a missing file, a rejected one and a blank identifier. In the last case the
  // other parsed fields stay, but AutoRegion becomes true whatever the file said.
  if (!base::IsBlank(state_.InstallationID)) return {};
  state_.InstallationID = base::NewUUIDv4();
  state_.AutoRegion = true;
  return Persist();
}

base::Error Store::Persist() {
  return base::WriteFileAtomic(PathOf(kStateFile), MarshalState(state_), kFileMode);
}

std::string Store::PathOf(std::string_view name) const { return base::JoinPath(dir_, name); }

store::State Store::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

base::Error Store::Update(const Mutator& mutate) {
  std::lock_guard lock(mu_);
  // Runs with mu_ held, and std::mutex is not recursive: a mutator that called State() or Update()
  // would try to lock it a second time.
  mutate(state_);
  return Persist();
}

base::Error Store::SaveSecret(std::string_view secret) {
  std::lock_guard lock(mu_);
  std::string path = PathOf(kTokensFile);
  if (secret.empty()) {
    base::Error err = base::RemoveFile(path);
    if (err && !base::IsNotExist(err)) return err;
    return {};
  }
  // Sealing comes before the file is touched, so when it fails the earlier tokens stay readable.
  auto blob = vault_->Protect(secret);
  if (!blob.ok()) return base::Error::Errorf("store: не удалось зашифровать токены: %w", {blob.error()});
  return base::WriteFileAtomic(path, *blob, kFileMode);
}

base::Result<std::string> Store::LoadSecret() const {
  auto content = base::ReadFile(PathOf(kTokensFile));
  if (!content.ok()) {
    if (base::IsNotExist(content.error())) return std::string();
    return content.error();
  }
  auto secret = vault_->Unprotect(*content);
  if (!secret.ok()) return std::string();  // someone else's or a damaged file: start signed out
  return secret;
}

base::Error Store::Wipe() {
  std::lock_guard lock(mu_);
  std::vector<std::string> failed;
  for (std::string_view name : {kStateFile, kTokensFile, kAppLogFile, kEngineLogFile}) {
    // A failed deletion is noted and the loop goes on, so one stuck file does not keep the others
    // from being erased.
    base::Error err = base::RemoveFile(PathOf(name));
    if (err && !base::IsNotExist(err)) failed.emplace_back(name);
  }
  state_ = FreshState();
  // A write error is returned ahead of the list of undeleted names; in both cases the record in
  // memory is already the fresh one.
  if (base::Error err = Persist()) return err;
  if (!failed.empty()) return base::Error::Errorf("store: не удалось удалить %s", {base::Join(failed, ", ")});
  return {};
}

}  // namespace vantrel::store
