// The settings folder's files as the client reads them back. The first byte picks the file:
//   'A' state.json: the store opens a folder holding it;
//   'B' tokens.bin as stored: the sealed blob, opened with the vault's key and read as a token record;
//   'C' the token record inside the blob: sealed by the store, read back and parsed.
// The rest is the file's content. Everything lives in one temporary folder made at start (in memory
// when /dev/shm exists, since the store syncs every write); the vault's key there is a fixed one, so
// that seeds sealed with it open.
//
// Properties: a bad state.json in a good folder never fails the open and always leaves a record
// with an installation identifier; what the store loaded writes out and loads back the same; a
// readable tokens.bin never fails the load; a sealed secret reads back byte for byte; saved tokens are
// exactly those that parse with a non-blank token, and what the token sink saves loads back the same.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/tokens.h"
#include "app/tokens.h"
#include "base/files.h"
#include "base/text.h"
#include "store/store.h"
#include "store/vault.h"
#include "fuzz/properties.h"

namespace {

using namespace vantrel;
using fuzz::Require;
namespace fs = std::filesystem;

// The key the seeds of tokens.bin are sealed with (32 bytes).
constexpr std::string_view kVaultKey = "vantrel-fuzz-vault-key-012345678";
static_assert(kVaultKey.size() == 32);

fs::path MakeScratchFolder() {
  const fs::path shm = "/dev/shm";
  std::error_code ignored;
  const fs::path parent = fs::is_directory(shm, ignored) ? shm : fs::temp_directory_path();
  std::string pattern = (parent / "fuzz-store-XXXXXX").string();
  Require(::mkdtemp(pattern.data()) != nullptr);
  return pattern;
}

struct Scratch {
  fs::path root = MakeScratchFolder();
  std::string settings = (root / "settings").string();
  std::string key_path = (root / "key" / "vault.key").string();
  std::shared_ptr<store::Vault> vault = std::make_shared<store::KeyFileVault>(key_path);
  std::shared_ptr<store::Store> store;

  Scratch() {
    Require(!base::MakeDirs(base::DirName(key_path), 0700));
    Require(!base::WriteFileAtomic(key_path, kVaultKey, 0600));
    auto opened = store::Store::OpenAt(settings, vault);
    Require(opened.ok());
    store = *opened;
  }

  std::string PathOf(std::string_view name) const { return base::JoinPath(settings, name); }
};

Scratch& TheScratch() {
  static Scratch* scratch = [] {
    auto* made = new Scratch();
    std::atexit([] { fs::remove_all(TheScratch().root); });
    return made;
  }();
  return *scratch;
}

store::State Opened(const Scratch& scratch) {
  auto opened = store::Store::OpenAt(scratch.settings, scratch.vault);
  Require(opened.ok());
  return (*opened)->State();
}

void CheckStateFile(const Scratch& scratch, std::string_view content) {
  Require(!base::WriteFileAtomic(scratch.PathOf(store::kStateFile), content, store::kFileMode));
  const store::State loaded = Opened(scratch);
  Require(!base::IsBlank(loaded.InstallationID));
  // What the open left on disk loads as the same record, and so does the record's own file form.
  Require(Opened(scratch) == loaded);
  Require(!base::WriteFileAtomic(scratch.PathOf(store::kStateFile), store::MarshalState(loaded), store::kFileMode));
  Require(Opened(scratch) == loaded);
}

// The saved tokens as start-up reads them, checked against the record they come from.
void CheckSavedTokens(const Scratch& scratch, std::string_view secret) {
  const std::optional<api::Tokens> tokens = app::LoadTokens(*scratch.store);
  const base::Result<api::Tokens> parsed = api::ParseTokens(secret);
  const bool usable = parsed.ok() && !(base::IsBlank(parsed->Access) && base::IsBlank(parsed->Refresh));
  Require(tokens.has_value() == usable);
  if (!tokens) return;
  Require(*tokens == *parsed);
  const base::Result<api::Tokens> written = api::ParseTokens(api::MarshalTokens(*tokens));
  Require(written.ok() && *written == *tokens);

  // The sink keeps a pair with an access token and deletes anything else.
  app::PersistTokens(scratch.store, [](const base::Error&) { Require(false); })(*tokens);
  const std::optional<api::Tokens> again = app::LoadTokens(*scratch.store);
  if (base::IsBlank(tokens->Access)) {
    Require(!again.has_value());
  } else {
    Require(again.has_value() && *again == *tokens);
  }
}

void CheckStoredBlob(const Scratch& scratch, std::string_view blob) {
  Require(!base::WriteFileAtomic(scratch.PathOf(store::kTokensFile), blob, store::kFileMode));
  const base::Result<std::string> secret = scratch.store->LoadSecret();
  Require(secret.ok());
  if (!secret->empty()) CheckSavedTokens(scratch, *secret);
}

void CheckTokenRecord(const Scratch& scratch, std::string_view record) {
  Require(!scratch.store->SaveSecret(record));
  const base::Result<std::string> secret = scratch.store->LoadSecret();
  Require(secret.ok() && *secret == record);
  if (!record.empty()) CheckSavedTokens(scratch, record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Scratch& scratch = TheScratch();
  const std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (static_cast<uint8_t>(data[0] - 'A') % 3) {
    case 0: CheckStateFile(scratch, content); break;
    case 1: CheckStoredBlob(scratch, content); break;
    default: CheckTokenRecord(scratch, content); break;
  }
  // Each input starts from a folder without the two files.
  base::RemoveFile(scratch.PathOf(store::kStateFile));
  base::RemoveFile(scratch.PathOf(store::kTokensFile));
  return 0;
}
