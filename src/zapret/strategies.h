// The strategies of an installed bypass build: one strategy file per way of starting the engine.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vantrel::zapret {

struct Strategy {
  std::string ID;     // the file name without its extension, as written on disk
  std::string Title;  // what the screen shows (strategyTitle)
  bool Recommended = false;
  std::string path;  // full path of the strategy file; for this module only

  bool operator==(const Strategy&) const = default;
};

// The strategy files ("*.bat", matched case-sensitively) directly in `dir`, recommended first, then
// by ID in byte order. Files of the build that are not strategies are left out; an unreadable
// folder has none.
std::vector<Strategy> Strategies(const std::string& dir);

// The strategy of `dir` whose ID equals `id` ignoring letter case.
std::optional<Strategy> FindStrategy(const std::string& dir, const std::string& id);
// The same in a list made by Strategies.
std::optional<Strategy> FindStrategy(const std::vector<Strategy>& strategies, const std::string& id);

// The ID of the first of Strategies (the recommended one when there is one), or "" when none.
std::string DefaultStrategy(const std::string& dir);
// The same of a list made by Strategies.
std::string DefaultStrategy(const std::vector<Strategy>& strategies);

// Internal, open for tests.
std::string strategyTitle(const std::string& id);

}  // namespace vantrel::zapret
