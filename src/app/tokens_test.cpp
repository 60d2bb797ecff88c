/*
 * Runs the token sink and the loader against the fixture's real store in a temporary folder, so
 * the checks rest on the file itself and on what is read back from it. The first two tests drive
 * the sink through saving, clearing and a failed write. The last two put records in place without
 * the sink, including ones it would never write, and check which of them load.
 */
#include "app/tokens.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/test_support.h"
#include "base/files.h"

namespace vantrel::app {
namespace {

class TokensTest : public testing::AppTest {};

// A quarter-second fraction and a three-hour offset give the round trip more than whole seconds to
// preserve.
const base::Time kExpiry = base::Time::FromUnix(1'900'000'000, 250'000'000, 3 * 3600);

TEST_F(TokensTest, SinkSavesASessionAndDeletesItWhenCleared) {
  std::vector<std::string> errors;
  api::TokenSink sink = PersistTokens(store_, [&](const base::Error& err) { errors.push_back(err.text()); });

  sink(api::Tokens{"access-1", "refresh-1", kExpiry});
  ASSERT_TRUE(TokensFileExists());
  std::optional<api::Tokens> loaded = LoadTokens(*store_);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, (api::Tokens{"access-1", "refresh-1", kExpiry})) << "expiry with its fraction and offset";

  sink(api::Tokens{"  ", "refresh-1", kExpiry});
  EXPECT_FALSE(TokensFileExists()) << "a blank access token deletes the saved session";
  // Clearing again, with the file already gone, must not count as an error.
  sink(api::Tokens{});
  EXPECT_FALSE(TokensFileExists());
  EXPECT_TRUE(errors.empty());
}

TEST_F(TokensTest, SinkReportsAFailedSaveAndGoesOn) {
  std::vector<std::string> errors;
  api::TokenSink sink = PersistTokens(store_, [&](const base::Error& err) { errors.push_back(err.text()); });
  std::filesystem::remove_all(settingsDir_);  // nowhere to write any more
  // The sink returns nothing, so a failed save shows only through the callback, once per call.
  sink(api::Tokens{"access-1", "refresh-1", {}});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_FALSE(errors[0].empty());
}

TEST_F(TokensTest, LoadFindsOnlyUsableRecords) {
  struct Case {
    const char* name;
    std::string saved;  // "" deletes
    bool found;
  };
  const Case cases[] = {
      {"nothing saved", "", false},
      {"not JSON", "garbage", false},
      {"not a token record", R"({"access_token":7})", false},
      {"bad expiry", R"({"access_token":"a","refresh_token":"r","expires_at":"tomorrow"})", false},
      {"both blank", R"({"access_token":" ","refresh_token":"","expires_at":"0001-01-01T00:00:00Z"})", false},
      {"refresh only", R"({"access_token":"","refresh_token":"r","expires_at":"0001-01-01T00:00:00Z"})", true},
      {"full", api::MarshalTokens({"a", "r", kExpiry}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An Error converts to true on failure, so ASSERT_FALSE demands a successful save; each case
    // replaces the previous record.
    ASSERT_FALSE(store_->SaveSecret(c.saved));
    std::optional<api::Tokens> loaded = LoadTokens(*store_);
    EXPECT_EQ(loaded.has_value(), c.found);
  }
  // The table checks only presence; this checks the values of a refresh-only record.
  ASSERT_FALSE(store_->SaveSecret(R"({"access_token":"","refresh_token":"r","expires_at":"0001-01-01T00:00:00Z"})"));
  std::optional<api::Tokens> refreshOnly = LoadTokens(*store_);
  ASSERT_TRUE(refreshOnly.has_value());
  EXPECT_EQ(refreshOnly->Access, "");
  EXPECT_EQ(refreshOnly->Refresh, "r");
}

TEST_F(TokensTest, AnUnreadableFileLoadsAsNothing) {
  ASSERT_FALSE(store_->SaveSecret(api::MarshalTokens({"a", "r", {}})));
  // Unlike "garbage" above, these bytes reach the file without passing through SaveSecret.
  ASSERT_FALSE(base::WriteFileAtomic(base::JoinPath(settingsDir_, store::kTokensFile), "damaged", 0600));
  EXPECT_FALSE(LoadTokens(*store_).has_value());
}

}  // namespace
}  // namespace vantrel::app
