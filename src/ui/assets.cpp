#include "ui/assets.h"

namespace vantrel::ui {

std::optional<Asset> FindAsset(std::string_view path) {
  for (const Asset& asset : AllAssets()) {
    if (asset.path == path) return asset;
  }
  return std::nullopt;
}

}  // namespace vantrel::ui
