/*
 * Turns the batch files of an install folder into a sorted list of strategies and answers lookups
 * on it. Strategies() scans the disk; the overloads that take a folder scan and then hand over to
 * those that take a list, so a caller with a list at hand avoids another scan. The sort order
 * carries meaning, because the default strategy is simply the first entry.
 */
#include "zapret/strategies.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/text.h"

namespace vantrel::zapret {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStrategyExtension = ".bat";
constexpr std::string_view kRecommendedID = "general";
// Files every build carries that install a service or test the setup instead of bypassing.
constexpr std::string_view kNotStrategies[] = {"service", "check"};

// Compares in lower case, so "Service.bat" is left out as well.
bool IsStrategyID(const std::string& id) {
  const std::string lower = base::ToLower(id);
  return std::find(std::begin(kNotStrategies), std::end(kNotStrategies), lower) == std::end(kNotStrategies);
}

std::optional<Strategy> StrategyOf(const fs::directory_entry& entry) {
  std::error_code code;
  if (entry.is_directory(code)) return std::nullopt;
  const std::string name = entry.path().filename().string();
  if (!name.ends_with(kStrategyExtension)) return std::nullopt;
  std::string id = name.substr(0, name.size() - kStrategyExtension.size());
  if (!IsStrategyID(id)) return std::nullopt;
  Strategy strategy;
  strategy.Title = strategyTitle(id);
  strategy.Recommended = base::EqualFoldASCII(id, kRecommendedID);
  // The id is moved from last, since the title and the recommended flag are still computed from it
  // above.
  strategy.ID = std::move(id);
  strategy.path = entry.path().string();
  return strategy;
}

std::string_view TrimChars(std::string_view text, std::string_view chars) {
  const size_t first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

}  // namespace

std::vector<Strategy> Strategies(const std::string& dir) {
  std::vector<Strategy> strategies;
  std::error_code code;
  // A missing or unreadable folder gives an empty list, and an error midway ends the scan with
  // what was found so far; neither is reported.
  for (fs::directory_iterator it(dir, code), end; !code && it != end; it.increment(code)) {
    if (auto strategy = StrategyOf(*it)) strategies.push_back(std::move(*strategy));
  }
  // The recommended strategy comes first and the rest follow by plain character order, which puts
  // "general (ALT10)" before "general (ALT2)".
  std::sort(strategies.begin(), strategies.end(), [](const Strategy& a, const Strategy& b) {
    if (a.Recommended != b.Recommended) return a.Recommended;
    return a.ID < b.ID;
  });
  return strategies;
}

std::optional<Strategy> FindStrategy(const std::string& dir, const std::string& id) {
  return FindStrategy(Strategies(dir), id);
}

std::optional<Strategy> FindStrategy(const std::vector<Strategy>& strategies, const std::string& id) {
  const std::string wanted = base::ToLower(id);
  for (const Strategy& strategy : strategies) {
    // The copy returned carries the id in the file's own letter case, not as the caller wrote it.
    if (base::ToLower(strategy.ID) == wanted) return strategy;
  }
  return std::nullopt;
}

std::string DefaultStrategy(const std::string& dir) { return DefaultStrategy(Strategies(dir)); }

std::string DefaultStrategy(const std::vector<Strategy>& strategies) {
  return strategies.empty() ? "" : strategies.front().ID;
}

std::string strategyTitle(const std::string& id) {
  if (base::EqualFoldASCII(id, kRecommendedID)) return "Обычный (рекомендуется)";
  std::string_view rest = id;
  if (rest.starts_with(kRecommendedID)) rest.remove_prefix(kRecommendedID.size());
  // For "general (ALT2)" the prefix goes first, then the spaces and brackets, which leaves "ALT2"
  // and the title "Вариант ALT2". An id without the prefix, such as "discord", is used whole. If
  // nothing is left, as with "general ()", the id itself becomes the title.
  rest = TrimChars(base::TrimSpace(rest), " ()");
  return rest.empty() ? id : "Вариант " + std::string(rest);
}

}  // namespace vantrel::zapret
