#include "ui/assets.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vantrel::ui {
namespace {

// Every file the page asks for must be embedded: a missing one breaks the window silently.
TEST(Assets, EveryScreenFileIsEmbeddedOnce) {
  const char* const kExpected[] = {
      "index.html",          "app.js",
      "zapret.js",           "style.css",
      "icon.png",            "icon.ico",
      "noise.png",           "fonts/geist_regular.ttf",
      "fonts/geist_medium.ttf", "fonts/geist_semibold.ttf",
      "fonts/geist_mono_medium.ttf", "fonts/LICENSE.txt",
  };
  std::set<std::string_view> seen;
  for (const Asset& asset : AllAssets()) {
    EXPECT_TRUE(seen.insert(asset.path).second) << "twice: " << asset.path;
  }
  for (const char* path : kExpected) {
    auto asset = FindAsset(path);
    ASSERT_TRUE(asset.has_value()) << path;
    EXPECT_EQ(asset->path, path);
    EXPECT_FALSE(asset->bytes.empty()) << path;
  }
  EXPECT_EQ(seen.size(), std::size(kExpected));
}

// The bytes are the files themselves, byte for byte, binary ones included.
TEST(Assets, BytesAreTheFilesContent) {
  auto page = FindAsset("index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->bytes.find("</head>"), page->bytes.rfind("</head>")) << "one </head> for the token script";
  EXPECT_NE(page->bytes.find("</head>"), std::string_view::npos);
  EXPECT_EQ(page->bytes.substr(0, 15), "<!doctype html>");

  auto png = FindAsset("icon.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->bytes.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));

  auto ico = FindAsset("icon.ico");
  ASSERT_TRUE(ico);
  EXPECT_EQ(ico->bytes.substr(0, 4), std::string_view("\0\0\1\0", 4));

  for (const char* font : {"fonts/geist_regular.ttf", "fonts/geist_mono_medium.ttf"}) {
    auto ttf = FindAsset(font);
    ASSERT_TRUE(ttf) << font;
    EXPECT_EQ(ttf->bytes.substr(0, 4), std::string_view("\0\1\0\0", 4)) << font;
  }
  auto licence = FindAsset("fonts/LICENSE.txt");
  ASSERT_TRUE(licence);
  EXPECT_NE(licence->bytes.find("SIL Open Font License"), std::string_view::npos);
}

TEST(Assets, LookupIsExact) {
  for (const char* path : {"", "/index.html", "Index.html", "index.html/", "fonts", "fonts/", "./app.js",
                           "fonts/../index.html", "missing.js"}) {
    EXPECT_FALSE(FindAsset(path).has_value()) << path;
  }
}

}  // namespace
}  // namespace vantrel::ui
