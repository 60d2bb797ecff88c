#include "zapret/controller.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "zapret/errors.h"
#include "zapret/test_archives.h"
#include "zapret/test_engine.h"
#include "zapret/test_release_server.h"

namespace vantrel::zapret {
namespace {

using testing::Sandbox;
using testing::StartsEngine;
using Files = std::vector<std::pair<std::string, std::string>>;

const Files kStrategies = {{"general.bat", StartsEngine()}, {"discord.bat", StartsEngine("--discord")}};

class ControllerTest : public ::testing::Test {
 protected:
  // Publishes `version` with the stand-in as its engine and `strategies`, inside one top folder as
  // real releases are.
  Release Publish(const std::string& version, const Files& strategies = kStrategies, bool withEngine = true) {
    return server_.Publish(version, testing::BuildZip(testing::ReleaseEntries(
                                        {.engine = engine_, .withEngine = withEngine, .strategies = strategies,
                                         .root = "zapret-winws-" + version})));
  }

  // Publishes and installs `version`.
  void Install(const std::string& version, const Files& strategies = kStrategies) {
    Publish(version, strategies);
    ASSERT_TRUE(controller_.Refresh(ctx_).ok());
    UpdateResult result = controller_.Update(ctx_, nullptr);
    ASSERT_EQ(result.error.text(), "");
  }

  std::string Dir(const std::string& version) const { return sandbox_.Path("zapret/" + version); }

  size_t EnginesOf(const std::string& version) const { return testing::EnginesIn(Dir(version)).size(); }

  Store NewTestStore() const { return Store(sandbox_.Path("zapret"), base::http::Client(), server_.DownloadPrefix()); }
  Checker NewTestChecker() const { return NewChecker(base::http::Client(), server_.ApiURL(), server_.Repository()); }

  const base::Context ctx_ = base::Context::Background();
  Sandbox sandbox_;
  testing::ReleaseServer server_;
  const std::string engine_ = testing::StandinBytes();
  Controller controller_{NewTestStore(), NewTestChecker(), testing::FastRunnerOptions()};
};

TEST_F(ControllerTest, StatusFromNothingToAnUpdate) {
  Status want;
  EXPECT_EQ(controller_.Status(""), want);

  const Release first = Publish("1.0.0");
  ASSERT_TRUE(controller_.Refresh(ctx_).ok());
  want.Latest = "1.0.0";
  want.Notes = first.Notes;
  want.InstallAvailable = true;
  EXPECT_EQ(controller_.Status(""), want);

  UpdateResult installed = controller_.Update(ctx_, nullptr);
  ASSERT_EQ(installed.error.text(), "");
  want.Installed = "1.0.0";
  want.InstallAvailable = false;
  want.Strategy = "general";
  want.Strategies = {
      {"general", "Обычный (рекомендуется)", true, Dir("1.0.0") + "/general.bat"},
      {"discord", "Вариант discord", false, Dir("1.0.0") + "/discord.bat"},
  };
  EXPECT_EQ(controller_.Status(""), want);

  ASSERT_EQ(controller_.Start("discord").text(), "");
  const Release newer = Publish("1.10.0");  // newer by number, older by text
  ASSERT_TRUE(controller_.Refresh(ctx_).ok());
  want.Latest = "1.10.0";
  want.Notes = newer.Notes;
  want.UpdateAvailable = true;
  want.Running = true;
  want.Strategy = "discord";
  EXPECT_EQ(controller_.Status("general"), want) << "the running engine's strategy";

  // A failed look keeps what the last one found.
  server_.AnswerWith(503, "{}");
  EXPECT_FALSE(controller_.Refresh(ctx_).ok());
  EXPECT_EQ(controller_.Status("discord"), want);
}

std::vector<std::string> StrategyIDs(const Status& status) {
  std::vector<std::string> ids;
  for (const Strategy& strategy : status.Strategies) ids.push_back(strategy.ID);
  return ids;
}

// Status looks at the store every time: a build changed or removed behind the controller's back
// (a person, an antivirus) shows at once, not when the engine then fails to start.
TEST_F(ControllerTest, StatusReadsTheStoreEveryTime) {
  Install("1.0.0");
  ASSERT_EQ(StrategyIDs(controller_.Status("")), (std::vector<std::string>{"general", "discord"}));

  std::filesystem::remove(Dir("1.0.0") + "/discord.bat");
  EXPECT_EQ(StrategyIDs(controller_.Status("")), std::vector<std::string>{"general"});

  std::filesystem::remove_all(Dir("1.0.0"));
  const Status status = controller_.Status("");
  EXPECT_EQ(status.Installed, "");
  EXPECT_TRUE(status.Strategies.empty());
  EXPECT_TRUE(status.InstallAvailable) << "the screen offers the install again";
}

// While the engine is stopped, the strategy reported is the one a start with the person's choice
// runs; while it runs, the running one.
TEST_F(ControllerTest, StatusNamesTheStrategyTheNextStartRuns) {
  struct Case {
    const char* chosen;
    const char* shown;
  };
  const Case stopped[] = {
      {"discord", "discord"},
      {"DISCORD", "discord"},  // spelled as the build's file is, as the screen compares it
      {"", "general"},
      {"removed in this build", "general"},
  };
  EXPECT_EQ(controller_.Status("discord").Strategy, "discord") << "nothing installed: the choice as it is";
  Install("1.0.0");
  ASSERT_EQ(controller_.Start("general").text(), "");
  ASSERT_EQ(controller_.Stop().text(), "");
  for (const Case& c : stopped) {
    SCOPED_TRACE(c.chosen);
    EXPECT_EQ(controller_.Status(c.chosen).Strategy, c.shown);
    ASSERT_EQ(controller_.Start(c.chosen).text(), "");
    EXPECT_EQ(controller_.Status("").Strategy, c.shown) << "the start ran what was shown";
    ASSERT_EQ(controller_.Stop().text(), "");
  }
}

TEST_F(ControllerTest, StartPicksAStrategyTheBuildHas) {
  EXPECT_TRUE(controller_.Start("general").Is(kErrNotInstalled));
  EXPECT_FALSE(controller_.Adopt("general"));

  Install("1.0.0");
  const std::pair<std::string, std::string> cases[] = {
      {"discord", "discord"},
      {"DISCORD", "discord"},  // the file's own letter case
      {"", "general"},
      {"removed in this build", "general"},
  };
  for (const auto& [wanted, started] : cases) {
    SCOPED_TRACE(wanted);
    ASSERT_EQ(controller_.Start(wanted).text(), "");
    EXPECT_TRUE(controller_.Running());
    EXPECT_EQ(controller_.Status("").Strategy, started);
    EXPECT_EQ(EnginesOf("1.0.0"), 1u);
  }
  ASSERT_EQ(controller_.Stop().text(), "");
  EXPECT_FALSE(controller_.Running());
}

TEST_F(ControllerTest, StartWithoutStrategies) {
  Install("1.0.0", {{"service.bat", StartsEngine()}});
  const base::Error err = controller_.Start("");
  EXPECT_TRUE(err.Is(kErrStrategyNotFound)) << err.text();
  EXPECT_EQ(pickStrategy(Dir("1.0.0"), "general"), "general");
}

TEST_F(ControllerTest, AdoptTakesOverTheEngineOfAnEarlierRun) {
  Install("1.0.0");
  ASSERT_EQ(controller_.Start("discord").text(), "");

  Controller later(NewTestStore(), NewTestChecker(), testing::FastRunnerOptions());
  EXPECT_FALSE(later.Running());
  ASSERT_TRUE(later.Adopt("discord"));
  EXPECT_TRUE(later.Running());
  EXPECT_EQ(later.Status("").Strategy, "discord");
  // A saved strategy the build lacks is taken as the recommended one.
  Controller another(NewTestStore(), NewTestChecker(), testing::FastRunnerOptions());
  ASSERT_TRUE(another.Adopt("gone"));
  EXPECT_EQ(another.Status("").Strategy, "general");

  ASSERT_EQ(later.Stop().text(), "");
  EXPECT_FALSE(controller_.Running());
  EXPECT_FALSE(Controller(NewTestStore(), NewTestChecker()).Adopt("discord"));
}

// A running engine is started again on the new build, with its strategy when the build still has it.
TEST_F(ControllerTest, UpdateRestartsTheEngineOnTheNewBuild) {
  struct Case {
    std::string name;
    Files strategies;
    std::string strategy;
  };
  const Case cases[] = {
      {"same strategy", kStrategies, "discord"},
      {"strategy gone", {{"general.bat", StartsEngine()}, {"youtube.bat", StartsEngine()}}, "general"},
  };
  int version = 0;
  Install("1.0." + std::to_string(version));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string old = "1.0." + std::to_string(version);
    const std::string next = "1.0." + std::to_string(++version);
    ASSERT_EQ(controller_.Start("discord").text(), "");
    const Release release = Publish(next, c.strategies);
    ASSERT_TRUE(controller_.Refresh(ctx_).ok());

    std::vector<std::pair<int64_t, int64_t>> progress;
    UpdateResult result = controller_.Update(ctx_, [&](int64_t done, int64_t total) { progress.emplace_back(done, total); });
    ASSERT_EQ(result.error.text(), "");
    ASSERT_TRUE(result.installed.has_value());
    EXPECT_EQ(result.installed->Version, next);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(release.Size, release.Size));

    EXPECT_TRUE(controller_.Running());
    EXPECT_EQ(controller_.Status("").Strategy, c.strategy);
    EXPECT_EQ(EnginesOf(next), 1u);
    EXPECT_EQ(EnginesOf(old), 0u);
    EXPECT_FALSE(std::filesystem::exists(Dir(old)));
  }
}

// A failed install leaves the old build in place and its engine running again with its strategy.
TEST_F(ControllerTest, FailedUpdateRestartsTheOldEngine) {
  struct Case {
    std::string name;
    bool brokenDownload;
    bool withEngine;
    std::string text;
  };
  const Case cases[] = {
      {"download fails", true, true, "zapret: загрузка вернула 500"},
      {"build unusable", false, false, "zapret: в сборке нет bin/winws.exe — раскладка выпуска изменилась"},
  };
  Install("1.0.0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(controller_.Start("discord").text(), "");
    Publish("1.1.0", kStrategies, c.withEngine);
    ASSERT_TRUE(controller_.Refresh(ctx_).ok());
    server_.SetDownloadFaults({.status = c.brokenDownload ? 500 : 200});

    UpdateResult result = controller_.Update(ctx_, nullptr);
    EXPECT_EQ(result.error.text(), c.text);
    EXPECT_FALSE(result.installed.has_value());
    const Status status = controller_.Status("");
    EXPECT_EQ(status.Installed, "1.0.0");
    EXPECT_TRUE(status.Running);
    EXPECT_EQ(status.Strategy, "discord");
    EXPECT_EQ(EnginesOf("1.0.0"), 1u);
  }
}

// The person may leave bypass mode while an update downloads: the engine it stopped then stays
// stopped, on the new build and on the old one alike, and the check comes after the install.
TEST_F(ControllerTest, UpdateRestartsOnlyWhatIsStillWanted) {
  struct Case {
    std::string name;
    int downloadStatus;
    std::string installedAfter;
  };
  const Case cases[] = {
      {"installed", 200, "1.1.0"},
      {"install failed", 500, "1.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    Controller controller(Store(sandbox.Path("zapret"), base::http::Client(), server_.DownloadPrefix()),
                          NewTestChecker(), testing::FastRunnerOptions());
    server_.SetDownloadFaults({});
    Publish("1.0.0");
    ASSERT_TRUE(controller.Refresh(ctx_).ok());
    ASSERT_EQ(controller.Update(ctx_, nullptr).error.text(), "");
    ASSERT_EQ(controller.Start("discord").text(), "");
    Publish("1.1.0");
    ASSERT_TRUE(controller.Refresh(ctx_).ok());
    server_.SetDownloadFaults({.status = c.downloadStatus});

    std::vector<std::string> asked;  // the installed version each time the check was asked
    const UpdateResult result = controller.Update(ctx_, nullptr, [&] {
      asked.push_back(controller.Status("").Installed);
      return false;
    });

    EXPECT_EQ(result.error.text(), c.downloadStatus == 200 ? "" : "zapret: загрузка вернула 500");
    EXPECT_EQ(asked, std::vector<std::string>{c.installedAfter});
    EXPECT_FALSE(controller.Running());
    EXPECT_TRUE(testing::EnginesIn(sandbox.Path("zapret")).empty());
    EXPECT_EQ(controller.Status("").Installed, c.installedAfter);
  }
}

TEST_F(ControllerTest, UpdateOfAStoppedEngineOnlyInstalls) {
  // Nothing seen yet: the update looks for the release first, and a failed look is its answer.
  server_.AnswerWith(500, "{}");
  UpdateResult failed = controller_.Update(ctx_, nullptr);
  EXPECT_TRUE(failed.error);
  EXPECT_EQ(controller_.Status(""), Status{});

  Publish("1.0.0");
  UpdateResult result = controller_.Update(ctx_, nullptr);
  ASSERT_EQ(result.error.text(), "");
  ASSERT_TRUE(result.installed.has_value());
  EXPECT_EQ(result.installed->Dir, Dir("1.0.0"));
  EXPECT_FALSE(controller_.Running());
  EXPECT_EQ(EnginesOf("1.0.0"), 0u);
}

// The new build is installed but its engine does not come up: the caller learns both.
TEST_F(ControllerTest, UpdateWhoseEngineDoesNotStart) {
  Install("1.0.0");
  ASSERT_EQ(controller_.Start("general").text(), "");
  Publish("1.1.0", {{"general.bat", "echo blocked\n"}});
  ASSERT_TRUE(controller_.Refresh(ctx_).ok());

  UpdateResult result = controller_.Update(ctx_, nullptr);
  ASSERT_TRUE(result.installed.has_value());
  EXPECT_EQ(result.installed->Version, "1.1.0");
  EXPECT_EQ(result.error.text(), "zapret: движок не запустился. Чаще всего его удаляет антивирус — проверьте карантин. blocked");
  EXPECT_FALSE(controller_.Running());
}

}  // namespace
}  // namespace vantrel::zapret
