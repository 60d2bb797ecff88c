/*
 * Runs the settings store and its key-file vault against real files in a temporary directory made
 * for each test. The fixture opens stores, plants or reads files behind their back, and turns a
 * file name into a folder to force deletion, read and rename errors. Most tests follow one
 * pattern: prepare the directory, open a store, act, then check both the record in memory and the
 * exact bytes or names on disk, often through a second store opened on the same directory. The
 * last tests cover where the default key lives, threads racing to create it, and keys that are
 * damaged or owned by someone else.
 */
#include "store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "base/files.h"

namespace vantrel::store {
namespace {

namespace fs = std::filesystem;

// The installation identifier's form; the generator itself is tested with the crypto helpers.
bool IsUUIDv4(const std::string& id) {
  // The fixed 4 is the version digit and [89ab] the variant; letters must be lower case. For
  // example 11111111-2222-4333-8444-555555555555 matches, and "abc" does not.
  static const std::regex kForm("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(id, kForm);
}

// Restores the named environment variables when a test ends.
class EnvGuard {
 public:
  explicit EnvGuard(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const char* value = std::getenv(name);
      // The text is copied because a later setenv may invalidate getenv's pointer. An unset
      // variable is kept as nullopt, so the destructor can unset it again instead of leaving it
      // empty.
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A vault that can be told to fail, over the real one.
class SwitchVault final : public Vault {
 public:
  explicit SwitchVault(std::string key_path) : inner_(std::move(key_path)) {}
  base::Result<std::string> Protect(std::string_view secret) override {
    // Only sealing can be made to fail. Unprotect still reaches the real vault, so a test can
    // check that older tokens stay readable.
    if (fail) return kBroken;
    return inner_.Protect(secret);
  }
  base::Result<std::string> Unprotect(std::string_view blob) override { return inner_.Unprotect(blob); }

  // One shared error value, so that a test can look for it with Is inside the error the store
  // wraps around it.
  static inline const base::Error kBroken = base::Error::New("vault broken");
  bool fail = false;

 private:
  KeyFileVault inner_;
};

// Gives each test its own root, with the settings directory and the vault key in separate
// subfolders. Neither subfolder exists after SetUp, so the code under test has to create them.
class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "store_test.XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` holds the real path afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    dir_ = root_ + "/settings";
    key_path_ = root_ + "/keys/vault.key";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::shared_ptr<Store> OpenStore(std::shared_ptr<Vault> vault = nullptr) {
    // Stores opened without a vault share one key path, so a later one can read what an earlier
    // one sealed, and the user's own default key is left alone.
    if (!vault) vault = std::make_shared<KeyFileVault>(key_path_);
    auto store = Store::OpenAt(dir_, std::move(vault));
    EXPECT_TRUE(store.ok()) << store.error().text();
    // The failure above is not fatal, so callers get null and must check the pointer before using
    // it.
    return store.ok() ? *store : nullptr;
  }

  std::string PathOf(std::string_view name) const { return base::JoinPath(dir_, name); }

  std::string Read(std::string_view name) const {
    auto content = base::ReadFile(PathOf(name));
    EXPECT_TRUE(content.ok()) << content.error().text();
    return content.ok() ? *content : std::string();
  }

  void Write(std::string_view name, const std::string& content) const {
    // Lets a test plant a file before any store has made the directory. Only dir_ itself is
    // created, not a subfolder contained in `name`.
    fs::create_directories(dir_);
    std::ofstream(PathOf(name), std::ios::binary) << content;
  }

  // Turns `name` into a folder with a file inside, which unlink refuses even to root.
  void MakeUndeletable(std::string_view name) const {
    // A plain file of this name has to be removed first, since a folder cannot be made over it.
    fs::create_directories(PathOf(name));
    std::ofstream(base::JoinPath(PathOf(name), "inside")) << "x";
  }

  static mode_t ModeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // The mask drops the file-type bits, leaving a value that compares directly with 0700 or 0600.
    return info.st_mode & 07777;
  }

  std::set<std::string> Names() const {
    std::set<std::string> names;
    // Lists one level only: a folder shows up by its own name and its content does not. Stray
    // temporary files would appear here, which several tests rely on.
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
    return names;
  }

  std::string root_;
  std::string dir_;
  std::string key_path_;
};

// Spelled out by hand instead of calling MarshalState, so a change of key order, indent or final
// newline makes the comparisons fail. It holds the eight keys that are written even when empty.
std::string FreshText(const std::string& id) {
  return "{\n"
         "  \"installation_id\": \"" + id + "\",\n"
         "  \"device_id\": \"\",\n"
         "  \"email\": \"\",\n"
         "  \"last_region_id\": \"\",\n"
         "  \"auto_region\": true,\n"
         "  \"transport\": \"\",\n"
         "  \"mode\": \"\",\n"
         "  \"zapret_strategy\": \"\"\n"
         "}";
}

TEST_F(StoreTest, FreshInstallationWritesANewRecord) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Dir(), dir_);
  EXPECT_EQ(ModeOf(dir_), 0700u);
  EXPECT_EQ(ModeOf(PathOf("state.json")), 0600u);

  State state = store->State();
  EXPECT_TRUE(IsUUIDv4(state.InstallationID)) << state.InstallationID;
  EXPECT_TRUE(state.AutoRegion);
  EXPECT_FALSE(state.BlockOnDrop.has_value());
  EXPECT_TRUE(state.BlockTrafficOnDrop());
  // Comparing whole records also catches any other field that a fresh store might fill in.
  State want;
  want.InstallationID = state.InstallationID;
  want.AutoRegion = true;
  EXPECT_EQ(state, want);
  EXPECT_EQ(Read("state.json"), FreshText(state.InstallationID));
  EXPECT_EQ(Names(), std::set<std::string>{"state.json"});

  // A second open keeps the identifier and writes nothing.
  std::string compact = R"({"installation_id":")" + state.InstallationID + R"(","email":"a@b.c"})";
  // The store itself writes indented text with more keys, so finding this single line unchanged
  // below shows that the second open did not rewrite the file.
  Write("state.json", compact);
  auto again = OpenStore();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->State().InstallationID, state.InstallationID);
  EXPECT_EQ(again->State().Email, "a@b.c");
  EXPECT_FALSE(again->State().AutoRegion) << "a stored record keeps its own value";
  EXPECT_EQ(Read("state.json"), compact);
}

TEST_F(StoreTest, FullRecordHasTheExactFileForm) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the update
  // was written.
  ASSERT_FALSE(store->Update([](State& s) {
    s.InstallationID = "11111111-2222-4333-8444-555555555555";
    s.DeviceID = "dev-1";
    s.Email = "user@example.com";
    s.LastRegionID = "de-fra";
    s.AutoRegion = false;
    s.Transport = "hysteria2";
    s.Mode = "zapret";
    s.ZapretStrategy = "general <alt> & more";
    // False is the telling value: a writer that skipped falsy values would drop the key, and the
    // choice would be lost.
    s.BlockOnDrop = false;
    s.SeenUpdateVersionCode = 10604;
    s.PolicyAPIHosts = {"api.example.net", "gw.example.com:8443"};
    s.UnsentBytesUp = 1200;
    s.UnsentBytesDown = 34000;
  }));
  EXPECT_EQ(Read("state.json"),
            "{\n"
            "  \"installation_id\": \"11111111-2222-4333-8444-555555555555\",\n"
            "  \"device_id\": \"dev-1\",\n"
            "  \"email\": \"user@example.com\",\n"
            "  \"last_region_id\": \"de-fra\",\n"
            "  \"auto_region\": false,\n"
            "  \"transport\": \"hysteria2\",\n"
            "  \"mode\": \"zapret\",\n"
            "  \"zapret_strategy\": \"general \\u003calt\\u003e \\u0026 more\",\n"
            "  \"block_on_drop\": false,\n"
            "  \"seen_update_version_code\": 10604,\n"
            "  \"policy_api_hosts\": [\n"
            "    \"api.example.net\",\n"
            "    \"gw.example.com:8443\"\n"
            "  ],\n"
            "  \"unsent_bytes_up\": 1200,\n"
            "  \"unsent_bytes_down\": 34000\n"
            "}");
  EXPECT_EQ(ModeOf(PathOf("state.json")), 0600u);

  // Sends the text back through the parser, so the escapes, the host list and the explicit false
  // must all survive a full round trip.
  State written = store->State();
  auto reopened = OpenStore();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->State(), written);
}

TEST_F(StoreTest, UpdateDropsZeroedOptionalKeys) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->Update([](State& s) {
    s.SeenUpdateVersionCode = 10700;
    s.PolicyAPIHosts = {"h.example"};
    s.BlockOnDrop = true;
    s.UnsentBytesDown = 5;
  }));
  std::string text = Read("state.json");
  EXPECT_NE(text.find("\"seen_update_version_code\": 10700"), std::string::npos) << text;
  EXPECT_NE(text.find("\"policy_api_hosts\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"block_on_drop\": true"), std::string::npos) << text;
  EXPECT_NE(text.find("\"unsent_bytes_down\": 5"), std::string::npos) << text;

  ASSERT_FALSE(store->Update([](State& s) {
    s.SeenUpdateVersionCode = 0;
    s.PolicyAPIHosts.clear();
    s.BlockOnDrop.reset();
    s.UnsentBytesDown = 0;
  }));
  // AutoRegion is still true from the fresh record, so with the four optional fields cleared the
  // file must equal a fresh one byte for byte.
  EXPECT_EQ(Read("state.json"), FreshText(store->State().InstallationID));
}

TEST_F(StoreTest, UnreadableJsonBecomesAFreshRecord) {
  // Covers broken syntax, an empty file, valid JSON that is not an object, wrong field types (1.5
  // for an integer, 5 for a string) and text after the object. The identifier "abc" is not blank,
  // so if any of it survived, the store would keep it and the UUID check below would fail.
  for (const char* content : {"{not json", "", "[1,2]", "null", "\"text\"",
                              R"({"installation_id":"abc","email":"a@b.c","seen_update_version_code":1.5})",
                              R"({"installation_id":"abc","email":"a@b.c","device_id":5})",
                              R"({"installation_id":"abc","email":"a@b.c"} trailing)"}) {
    SCOPED_TRACE(content);
    Write("state.json", content);
    auto store = OpenStore();
    ASSERT_TRUE(store);
    State state = store->State();
    EXPECT_TRUE(IsUUIDv4(state.InstallationID)) << state.InstallationID;
    EXPECT_EQ(state.Email, "") << "nothing of a partly read file survives";
    EXPECT_TRUE(state.AutoRegion);
    EXPECT_EQ(Read("state.json"), FreshText(state.InstallationID));
  }
}

TEST_F(StoreTest, BlankInstallationIDIsReplacedAndTheRestKept) {
  // The identifier is a space, a tab and a space: present, but blank. The record is otherwise
  // valid, which separates this case from a file that is rejected as a whole.
  Write("state.json", R"({"installation_id":" \t ","device_id":"d","email":"a@b.c","last_region_id":"de",)"
                      R"("auto_region":false,"mode":"zapret","block_on_drop":false,"policy_api_hosts":["h"],)"
                      R"("unknown":{"x":[1]}})");
  auto store = OpenStore();
  ASSERT_TRUE(store);
  State state = store->State();
  EXPECT_TRUE(IsUUIDv4(state.InstallationID)) << state.InstallationID;
  // The file said false. Getting a new identifier also switches the automatic region back on,
  // while the fields checked below keep their stored values.
  EXPECT_TRUE(state.AutoRegion);
  EXPECT_EQ(state.DeviceID, "d");
  EXPECT_EQ(state.Email, "a@b.c");
  EXPECT_EQ(state.LastRegionID, "de");
  EXPECT_EQ(state.Mode, "zapret");
  EXPECT_EQ(state.BlockOnDrop, std::optional<bool>(false));
  EXPECT_EQ(state.PolicyAPIHosts, std::vector<std::string>{"h"});

  std::string text = Read("state.json");
  EXPECT_NE(text.find(state.InstallationID), std::string::npos) << "the file is rewritten: " << text;
  // The record has no place for unknown keys, so they are accepted on reading and vanish with the
  // first rewrite.
  EXPECT_EQ(text.find("unknown"), std::string::npos) << text;
}

TEST_F(StoreTest, BlockTrafficOnDropUnlessExplicitlyFalse) {
  struct Case {
    const char* block_on_drop;  // JSON text of the value, or nullptr for no key
    std::optional<bool> stored;
    bool block;
  };
  // Only an explicit false lets traffic through: it is stored as false and value_or(true) returns
  // it. A JSON null loads like a missing key, so the stored value is empty and the answer is true.
  for (const Case& c : {Case{"false", false, false}, Case{"true", true, true}, Case{nullptr, std::nullopt, true},
                        Case{"null", std::nullopt, true}}) {
    SCOPED_TRACE(c.block_on_drop ? c.block_on_drop : "absent");
    // The identifier is not blank, so opening has no reason to write and the text can be compared
    // unchanged at the end.
    std::string text = R"({"installation_id":"11111111-2222-4333-8444-555555555555")";
    if (c.block_on_drop) text += std::string(R"(,"block_on_drop":)") + c.block_on_drop;
    text += "}";
    Write("state.json", text);
    auto store = OpenStore();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->State().BlockOnDrop, c.stored);
    EXPECT_EQ(store->State().BlockTrafficOnDrop(), c.block);
    EXPECT_EQ(Read("state.json"), text) << "a record with an identifier is not rewritten";
  }
}

TEST_F(StoreTest, StrayTemporaryFileIsNeverRead) {
  Write("state.json", R"({"installation_id":"11111111-2222-4333-8444-555555555555","email":"good@x"})");
  // Both fields differ from the real record, so reading the wrong file would show in the email
  // below.
  Write("state.json.123456.tmp", R"({"installation_id":"99999999-2222-4333-8444-555555555555","email":"stray@x"})");
  auto store = OpenStore();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->State().Email, "good@x");
  ASSERT_FALSE(store->Update([](State& s) { s.Email = "new@x"; }));
  EXPECT_EQ(OpenStore()->State().Email, "new@x");
  // The stray file is neither read nor cleaned up, and the store's own write leaves nothing extra
  // beside it.
  EXPECT_EQ(Names(), (std::set<std::string>{"state.json", "state.json.123456.tmp"}));
}

TEST_F(StoreTest, FailedWriteKeepsTheChangeForTheNextOne) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  ASSERT_TRUE(fs::remove(PathOf("state.json")));
  MakeUndeletable("state.json");  // the rename over it fails

  // The mutator has already changed the record when the write fails, and the change is not rolled
  // back.
  base::Error err = store->Update([](State& s) { s.Email = "first@x"; });
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("rename ")) << err.text();
  EXPECT_EQ(store->State().Email, "first@x");
  // The one name left is the blocking folder itself.
  EXPECT_EQ(Names(), std::set<std::string>{"state.json"}) << "no temporary file is left";

  fs::remove_all(PathOf("state.json"));
  // This update touches only DeviceID, so the email found on disk afterwards can only have come
  // from the change kept in memory.
  ASSERT_FALSE(store->Update([](State& s) { s.DeviceID = "second"; }));
  State loaded = OpenStore()->State();
  EXPECT_EQ(loaded.Email, "first@x");
  EXPECT_EQ(loaded.DeviceID, "second");
}

TEST_F(StoreTest, OpenFailures) {
  // A folder in place of the file gives a read error other than "missing", which must stop the
  // open instead of starting a fresh record.
  MakeUndeletable("state.json");
  auto unreadable = Store::OpenAt(dir_, std::make_shared<KeyFileVault>(key_path_));
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().text(),
            "store: не удалось прочитать состояние: read " + PathOf("state.json") + ": Is a directory");
  // The system error stays reachable as the cause beneath the store's message, so callers need not
  // parse the text.
  EXPECT_NE(unreadable.error().cause().As<base::SysError>(), nullptr);

  std::string blocked = root_ + "/file";
  // A plain file stands where a parent directory is needed, so creating the settings directory
  // fails with "Not a directory".
  std::ofstream(blocked) << "x";
  // No vault is passed; the directory error is returned before the default one would be asked for.
  auto uncreatable = Store::OpenAt(blocked + "/settings");
  ASSERT_FALSE(uncreatable.ok());
  EXPECT_EQ(uncreatable.error().text(),
            "store: не удалось создать " + blocked + "/settings: mkdir " + blocked + ": Not a directory");
}

TEST_F(StoreTest, SettingsDirectoryFromLocalAppDataOrHome) {
  // Must be built before the first setenv, as it saves the values it finds at that moment.
  EnvGuard env({"LOCALAPPDATA", "HOME"});
  // This folder is not created here, so Open has to make the missing parent as well.
  std::string home = root_ + "/home";
  ::setenv("HOME", home.c_str(), 1);
  auto vault = std::make_shared<KeyFileVault>(key_path_);

  // Empty, spaces, and tab with newline all count as absent and lead to the hidden folder in the
  // home directory. The later rounds open the store the first one made.
  for (const char* blank : {"", "   ", "\t\n"}) {
    ::setenv("LOCALAPPDATA", blank, 1);
    auto store = Store::Open(vault);
    ASSERT_TRUE(store.ok()) << store.error().text();
    EXPECT_EQ((*store)->Dir(), home + "/.vantrelvpn");
  }
  ::unsetenv("LOCALAPPDATA");
  EXPECT_EQ(*SettingsDir(), home + "/.vantrelvpn");

  // A present value is used as it is, blanks included.
  std::string local = root_ + "/local ";
  ::setenv("LOCALAPPDATA", local.c_str(), 1);
  auto store = Store::Open(vault);
  ASSERT_TRUE(store.ok()) << store.error().text();
  // The space at the end of "local " is still in the path; a trimmed value would name another
  // folder.
  EXPECT_EQ((*store)->Dir(), local + "/VantrelVPN");
  EXPECT_EQ(ModeOf(local + "/VantrelVPN"), 0700u);
  EXPECT_TRUE(fs::exists(local + "/VantrelVPN/state.json"));
}

TEST_F(StoreTest, SecretsAreSealedAndRoundTrip) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  EXPECT_EQ(*store->LoadSecret(), "") << "no file: nothing stored";
  EXPECT_FALSE(store->SaveSecret("")) << "deleting a missing file is fine";

  const std::string tokens = R"({"access_token":"acc-0123456789","refresh_token":"ref-0123456789"})";
  ASSERT_FALSE(store->SaveSecret(tokens));
  std::string blob = Read("tokens.bin");
  EXPECT_EQ(ModeOf(PathOf("tokens.bin")), 0600u);
  // Neither the token values nor, two lines down, the word "token" from the JSON keys may be
  // readable in the sealed file.
  EXPECT_EQ(blob.find("acc-0123456789"), std::string::npos);
  EXPECT_EQ(blob.find("ref-0123456789"), std::string::npos);
  EXPECT_EQ(blob.find("token"), std::string::npos);
  EXPECT_EQ(*store->LoadSecret(), tokens);

  // The key lives outside the settings directory, so a wipe or a copied folder never carries it.
  EXPECT_TRUE(fs::exists(key_path_));
  // A key kept beside the tokens would show up in this listing.
  EXPECT_EQ(Names(), (std::set<std::string>{"state.json", "tokens.bin"}));

  ASSERT_FALSE(store->SaveSecret("second"));
  EXPECT_EQ(*store->LoadSecret(), "second");
  // Saving an empty secret removes the file instead of sealing an empty text, and loading then
  // reports empty because the file is missing.
  ASSERT_FALSE(store->SaveSecret(""));
  EXPECT_FALSE(fs::exists(PathOf("tokens.bin")));
  EXPECT_EQ(*store->LoadSecret(), "");
}

TEST_F(StoreTest, SecretsThatCannotBeUnprotectedLoadAsEmpty) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->SaveSecret("tokens"));
  std::string blob = Read("tokens.bin");

  // Another user's (or machine's) key.
  auto other = OpenStore(std::make_shared<KeyFileVault>(root_ + "/other-user/vault.key"));
  ASSERT_TRUE(other);
  // Without this the second store would fail for lack of a key, not because its key is the wrong
  // one. It also overwrites tokens.bin, so the first store's blob is put back next.
  ASSERT_FALSE(other->SaveSecret("their tokens"));  // the other key now exists
  Write("tokens.bin", blob);
  auto loaded = other->LoadSecret();
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(*loaded, "");

  // Damaged files of every kind.
  std::string flipped = blob;
  // Flipping the lowest bit of the last byte keeps the length, so a length check alone would not
  // notice the damage.
  flipped.back() = static_cast<char>(flipped.back() ^ 1);
  // One altered bit, one byte missing, an empty file, four bytes and long garbage: each must load
  // as an empty secret, not as an error.
  for (const std::string& damaged : {flipped, blob.substr(0, blob.size() - 1), std::string(), std::string("VTV1"),
                                     std::string("garbage that is long enough to look like a blob")}) {
    Write("tokens.bin", damaged);
    auto result = store->LoadSecret();
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(*result, "");
  }

  // The key file is gone.
  Write("tokens.bin", blob);
  // With the intact blob restored the same store reads it again, so the empty results above came
  // from the damage and not from a broken key.
  EXPECT_EQ(*store->LoadSecret(), "tokens");
  // This store used the key a moment ago, so the empty result below also shows that the vault goes
  // back to the key file on each use.
  ASSERT_TRUE(fs::remove(key_path_));
  auto keyless = store->LoadSecret();
  ASSERT_TRUE(keyless.ok()) << keyless.error().text();
  EXPECT_EQ(*keyless, "");
}

TEST_F(StoreTest, TokenFileErrorsOtherThanMissingAreReturned) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  // Now both reading and removing the token file fail with "Is a directory". Only a missing file
  // is treated as "nothing stored", so both errors must come back to the caller.
  MakeUndeletable("tokens.bin");
  auto loaded = store->LoadSecret();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().text(), "read " + PathOf("tokens.bin") + ": Is a directory");
  base::Error removed = store->SaveSecret("");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed.text(), "remove " + PathOf("tokens.bin") + ": Is a directory") << "returned unchanged";
}

TEST_F(StoreTest, ProtectFailureLeavesTheTokenFileAsItWas) {
  // The test keeps its own pointer, so that it can break the vault after the store has been opened
  // with it.
  auto vault = std::make_shared<SwitchVault>(key_path_);
  auto store = OpenStore(vault);
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->SaveSecret("old tokens"));
  std::string before = Read("tokens.bin");

  vault->fail = true;
  base::Error err = store->SaveSecret("new tokens");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "store: не удалось зашифровать токены: vault broken");
  // The store adds its own text in front, but the vault's error can still be found inside the
  // wrapped one.
  EXPECT_TRUE(err.Is(SwitchVault::kBroken));
  // The store seals first and writes second, so a failed seal leaves the old bytes in place.
  EXPECT_EQ(Read("tokens.bin"), before);
  EXPECT_EQ(*store->LoadSecret(), "old tokens");
}

TEST_F(StoreTest, WipeDeletesTheClientsFilesAndStartsAFreshRecord) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  std::string old_id = store->State().InstallationID;
  ASSERT_FALSE(store->Update([](State& s) {
    s.Email = "a@b.c";
    s.BlockOnDrop = false;
    s.PolicyAPIHosts = {"h"};
  }));
  ASSERT_FALSE(store->SaveSecret("tokens"));
  Write("vantrelvpn.log", "log");
  Write("vantrelvpn-engine.log", "engine log");
  // The wipe deletes four fixed names, not the whole directory, so this folder must survive. It is
  // made here because Write creates only the settings directory.
  fs::create_directories(PathOf("zapret"));
  Write("zapret/release.txt", "kept");

  ASSERT_FALSE(store->Wipe());
  // Both logs and the tokens are gone; state.json is back because the wipe ends by writing a fresh
  // record.
  EXPECT_EQ(Names(), (std::set<std::string>{"state.json", "zapret"}));
  EXPECT_TRUE(fs::exists(PathOf("zapret/release.txt")));
  State fresh = store->State();
  EXPECT_NE(fresh.InstallationID, old_id);
  EXPECT_TRUE(IsUUIDv4(fresh.InstallationID));
  State want;
  want.InstallationID = fresh.InstallationID;
  want.AutoRegion = true;
  EXPECT_EQ(fresh, want);
  EXPECT_EQ(Read("state.json"), FreshText(fresh.InstallationID));
  EXPECT_EQ(*store->LoadSecret(), "");

  // The logs and tokens are already missing this time, and deleting a missing file does not count
  // as a failure.
  ASSERT_FALSE(store->Wipe()) << "missing files are no failure";
}

TEST_F(StoreTest, WipeReportsFilesItCouldNotDelete) {
  struct Case {
    std::vector<std::string> undeletable;
    const char* error;
  };
  // The second case names the engine log first, yet the message starts with tokens.bin: the order
  // is that of the wipe's own list, not the order in which the files were blocked.
  for (const Case& c : {Case{{"vantrelvpn.log"}, "store: не удалось удалить vantrelvpn.log"},
                        Case{{"vantrelvpn-engine.log", "tokens.bin"},
                             "store: не удалось удалить tokens.bin, vantrelvpn-engine.log"}}) {
    SCOPED_TRACE(c.error);
    // The previous round leaves blocking folders behind, so each round starts from an empty place.
    fs::remove_all(dir_);
    auto store = OpenStore();
    ASSERT_TRUE(store);
    std::string old_id = store->State().InstallationID;
    ASSERT_FALSE(store->Update([](State& s) { s.Email = "a@b.c"; }));
    // The content does not matter, not even for tokens.bin: this test only deletes the files and
    // never loads the secret.
    for (const char* name : {"tokens.bin", "vantrelvpn.log", "vantrelvpn-engine.log"}) Write(name, "x");
    for (const std::string& name : c.undeletable) {
      fs::remove(PathOf(name));
      MakeUndeletable(name);
    }

    base::Error err = store->Wipe();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.error);
    // What may remain is exactly the blocked names plus the newly written state.json. Any other
    // name would mean that the wipe stopped at the first failure.
    std::set<std::string> left(c.undeletable.begin(), c.undeletable.end());
    left.insert("state.json");
    EXPECT_EQ(Names(), left);
    // The record is replaced even though the wipe reports an error, both in memory and on disk.
    EXPECT_NE(store->State().InstallationID, old_id);
    EXPECT_EQ(store->State().Email, "");
    EXPECT_EQ(Read("state.json"), FreshText(store->State().InstallationID));
  }
}

TEST_F(StoreTest, WipeReturnsTheWriteErrorFirst) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  ASSERT_TRUE(fs::remove(PathOf("state.json")));
  MakeUndeletable("state.json");  // neither deletable nor replaceable
  // Two things fail here: state.json cannot be deleted, and the fresh record cannot be renamed
  // over it. The text must start with "rename", so the write error wins over the list of names.
  base::Error err = store->Wipe();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("rename ")) << err.text();
  EXPECT_TRUE(store->State().AutoRegion);
}

TEST_F(StoreTest, ConcurrentUpdatesKeepEveryChange) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  constexpr int kThreads = 6;
  constexpr int kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop goes on changing `t` while the
    // threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string host = "h" + std::to_string(t) + "-" + std::to_string(i);
        // Changing the counter and the list inside the mutator makes each step atomic. Reading
        // with State() and writing back separately would lose other threads' changes.
        EXPECT_FALSE(store->Update([&](State& s) {
          s.PolicyAPIHosts.push_back(host);
          ++s.SeenUpdateVersionCode;
        }));
        EXPECT_GE(store->State().SeenUpdateVersionCode, 1);
        // True for i = 0, 5 and 10, so each thread saves tokens three times, mixing 18 token
        // writes in among the 90 updates.
        if (i % 5 == 0) {
          EXPECT_FALSE(store->SaveSecret("tokens " + host));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  State state = store->State();
  // 6 threads with 15 updates each must count to 90; a lost increment would leave it lower.
  EXPECT_EQ(state.SeenUpdateVersionCode, kThreads * kEach);
  std::set<std::string> hosts(state.PolicyAPIHosts.begin(), state.PolicyAPIHosts.end());
  // Each host name is made from the thread and step numbers and so is unique; 90 distinct names
  // mean that no append was lost.
  EXPECT_EQ(hosts.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(OpenStore()->State(), state) << "the file holds the last write";
  // Which thread saved last is not fixed, so only the part common to all the saved texts is
  // checked.
  EXPECT_TRUE(store->LoadSecret()->starts_with("tokens h"));
  EXPECT_EQ(Names(), (std::set<std::string>{"state.json", "tokens.bin"}));
}

// The default vault keeps its key under the user's data directory.
class DefaultVaultTest : public StoreTest {
 protected:
  // Built with the fixture, before a test changes the variables, and destroyed with it, so the old
  // values return even when an ASSERT ends the test early.
  EnvGuard env_{"XDG_DATA_HOME", "HOME"};
};

TEST_F(DefaultVaultTest, KeyPathFollowsXdgDataHome) {
  ::setenv("HOME", "/home/someone", 1);
  struct Case {
    const char* xdg;  // nullptr: unset
    const char* path;
  };
  // Unset, empty and relative values all fall back to .local/share under the home directory; only
  // the absolute path is used as given.
  for (const Case& c : {Case{nullptr, "/home/someone/.local/share/vantrelvpn/vault.key"},
                        Case{"", "/home/someone/.local/share/vantrelvpn/vault.key"},
                        Case{"relative/data", "/home/someone/.local/share/vantrelvpn/vault.key"},
                        Case{"/data/xdg", "/data/xdg/vantrelvpn/vault.key"}}) {
    if (c.xdg) {
      ::setenv("XDG_DATA_HOME", c.xdg, 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    EXPECT_EQ(*DefaultVaultKeyPath(), c.path) << (c.xdg ? c.xdg : "unset");
  }
}

TEST_F(DefaultVaultTest, MakesAPrivateKeyOnFirstUse) {
  std::string xdg = root_ + "/xdg";
  ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  // No vault is given, so the store takes the default one, whose key path follows the variable set
  // above.
  auto opened = Store::OpenAt(dir_);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  auto store = *opened;
  EXPECT_FALSE(fs::exists(xdg)) << "no key before it is needed";
  // With no token file the store returns empty before it turns to the vault, so this call needs no
  // key either.
  EXPECT_EQ(*store->LoadSecret(), "");

  ASSERT_FALSE(store->SaveSecret("tokens"));
  std::string key_file = xdg + "/vantrelvpn/vault.key";
  EXPECT_EQ(ModeOf(xdg + "/vantrelvpn"), 0700u);
  EXPECT_EQ(ModeOf(key_file), 0600u);
  EXPECT_EQ(fs::file_size(key_file), 32u);
  EXPECT_EQ(*store->LoadSecret(), "tokens");

  // Keeps the key's bytes, so that the second save can be shown to reuse it. A replaced key would
  // make earlier blobs unreadable.
  std::string key = *base::ReadFile(key_file);
  ASSERT_FALSE(store->SaveSecret("more tokens"));
  EXPECT_EQ(*base::ReadFile(key_file), key) << "the key is made once";
  EXPECT_EQ(fs::directory_iterator(xdg + "/vantrelvpn")->path().filename(), "vault.key") << "no temporary left";
}

TEST_F(StoreTest, ConcurrentFirstUseAgreesOnOneKey) {
  // Each round uses a new folder, so the threads race to create a key that does not exist yet.
  // Several rounds give a bad interleaving more chances to appear.
  for (int round = 0; round < 5; ++round) {
    std::string key_file = root_ + "/race" + std::to_string(round) + "/vault.key";
    constexpr int kThreads = 6;
    // Sized in advance, with each thread writing only its own slot, so the results need no lock.
    std::vector<std::string> blobs(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        KeyFileVault vault(key_file);  // each its own, as separate processes would be
        auto blob = vault.Protect("secret " + std::to_string(t));
        EXPECT_TRUE(blob.ok()) << blob.error().text();
        if (blob.ok()) blobs[static_cast<size_t>(t)] = *blob;
      });
    }
    for (auto& thread : threads) thread.join();
    // Opens all six blobs with the one key left on disk. If two threads had sealed with different
    // keys, at least one blob would fail here.
    KeyFileVault reader(key_file);
    for (int t = 0; t < kThreads; ++t) {
      auto secret = reader.Unprotect(blobs[static_cast<size_t>(t)]);
      ASSERT_TRUE(secret.ok()) << "round " << round << " thread " << t << ": " << secret.error().text();
      EXPECT_EQ(*secret, "secret " + std::to_string(t));
    }
  }
}

TEST_F(StoreTest, KeyFileChecks) {
  KeyFileVault vault(key_path_);
  // The first use creates the key file that the following steps then alter.
  auto first = vault.Protect("a");
  ASSERT_TRUE(first.ok());

  // A loose mode is tightened on use.
  ASSERT_EQ(::chmod(key_path_.c_str(), 0644), 0);
  EXPECT_EQ(*vault.Unprotect(*first), "a");
  EXPECT_EQ(ModeOf(key_path_), 0600u);

  // A damaged key cannot open anything, so the next protect replaces it.
  std::ofstream(key_path_, std::ios::trunc) << "short";
  // The file now holds 5 bytes instead of 32. Opening a blob just fails, and it is the next
  // Protect that makes a new key.
  EXPECT_FALSE(vault.Unprotect(*first).ok());
  auto second = vault.Protect("b");
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(fs::file_size(key_path_), 32u);
  EXPECT_EQ(*vault.Unprotect(*second), "b");
  // The replacement key is a different one, so what was sealed under the lost key stays unreadable
  // even though the vault works again.
  EXPECT_FALSE(vault.Unprotect(*first).ok());

  // A key that is someone else's is never used.
  if (::geteuid() == 0) {
    // Giving the file to another user needs root, so this part is skipped in an ordinary run.
    ASSERT_EQ(::chown(key_path_.c_str(), 12345, 12345), 0);
    EXPECT_FALSE(vault.Unprotect(*second).ok());
    // Unlike the damaged key above, a foreign one is not replaced: Protect returns an error that
    // names the file.
    auto refused = vault.Protect("c");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "store: файл ключа " + key_path_ + " принадлежит другому пользователю");
  }
}

}  // namespace
}  // namespace vantrel::store
