/*
 * Tests for the token script and the content types. The expected pages are written out in full, so
 * a change in the script's text, escaping or position shows up here.
 */
#include "ui/page.h"

#include <string>

#include <gtest/gtest.h>

#include "ui/assets.h"

namespace vantrel::ui {
namespace {

TEST(InjectToken, OneScriptRightBeforeTheFirstHeadEnd) {
  struct Case {
    std::string page;
    std::string want;
  };
  const std::string script = "<script>window.__VANTREL_TOKEN__=\"ab12\";</script>\n</head>";
  // With two head ends only the first gets the script. A page without one, an empty page and an
  // uppercase tag come back unchanged.
  const Case cases[] = {
      {"<html><head><title>x</title></head><body></body></html>",
       "<html><head><title>x</title>" + script + "<body></body></html>"},
      {"<head></head><p></head></p>", "<head>" + script + "<p></head></p>"},
      {"<html><body>no head end</body></html>", "<html><body>no head end</body></html>"},
      {"", ""},
      {"</HEAD>", "</HEAD>"},
  };
  for (const Case& c : cases) EXPECT_EQ(injectToken(c.page, "ab12"), c.want) << c.page;
}

TEST(InjectToken, TheTokenIsAScriptStringThatCannotEndTheElement) {
  EXPECT_EQ(injectToken("</head>", "a\"</script>"),
            "<script>window.__VANTREL_TOKEN__=\"a\\\"\\u003c/script\\u003e\";</script>\n</head>");
}

TEST(InjectToken, TheEmbeddedPageHasAHeadEnd) {
  auto page = FindAsset("index.html");
  ASSERT_TRUE(page);
  // injectToken returns its input unchanged when there is no head end, so a difference proves that
  // the embedded page has one.
  EXPECT_NE(injectToken(page->bytes, "t"), page->bytes);
}

TEST(StaticType, ByExtension) {
  struct Case {
    std::string path;
    std::string type;
  };
  // Uppercase extensions match too, and a dot in a folder name does not count as an extension.
  const Case cases[] = {
      {"fonts/geist_regular.ttf", "font/ttf"},
      {"fonts/GEIST.TTF", "font/ttf"},
      {"index.html", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"icon.png", "image/png"},
      {"icon.ico", "image/x-icon"},
      {"noise.PNG", "image/png"},
      {"fonts/LICENSE.txt", "text/plain; charset=utf-8"},
      {"fonts.d/readme", "application/octet-stream"},
      {"no-extension", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(staticType(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace vantrel::ui
