#pragma once

// The screen's files, compiled into the program (cmake/EmbedAssets.cmake): the page, its scripts
// and style sheet, the images and the fonts with their licence. Paths are relative to the page
// prefix, for example "index.html" or "fonts/geist_regular.ttf".

#include <optional>
#include <span>
#include <string_view>

namespace vantrel::ui {

struct Asset {
  std::string_view path;
  std::string_view bytes;
};

// Every embedded file, in a fixed order.
std::span<const Asset> AllAssets();

// The file served under `path`, compared exactly; nothing for an unknown path.
std::optional<Asset> FindAsset(std::string_view path);

}  // namespace vantrel::ui
