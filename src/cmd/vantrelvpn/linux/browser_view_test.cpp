#include "cmd/vantrelvpn/linux/browser_view.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"

namespace vantrel::cmd {
namespace {

namespace fs = std::filesystem;

class BrowserViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vantrel-browser-view-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<WebView> View() {
    return NewBrowserView(dir_.string(), [this](const std::string& page) {
      opened_.push_back(page);
      return base::Error();
    });
  }

  fs::path dir_;
  std::vector<std::string> opened_;
};

TEST_F(BrowserViewTest, TheAddressReachesTheBrowserOnlyThroughAnOwnerOnlyPage) {
  const std::string url = "http://127.0.0.1:41234/0123456789abcdef/";
  auto view = View();
  view->ShowFront();  // nothing to show before the first navigation
  EXPECT_TRUE(opened_.empty());

  view->Navigate(url);
  const std::string page = (dir_ / "screen.html").string();
  ASSERT_EQ(opened_, std::vector<std::string>{page});
  EXPECT_EQ(base::ReadFile(page).value(), browserPage(url));
  EXPECT_NE(browserPage(url).find("content=\"0;url=" + url + "\""), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(page.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  view->ShowFront();  // "show the window": the page opens again
  EXPECT_EQ(opened_.size(), 2u);
  view.reset();
  EXPECT_FALSE(fs::exists(page));
}

// A start in the tray (-background, which the autostart entry passes) hides the window before
// the navigation: no tab opens until the person asks for the window.
TEST_F(BrowserViewTest, AHiddenWindowOpensNoPageUntilItIsShown) {
  auto view = View();
  view->Hide();
  view->Navigate("http://127.0.0.1:41234/0123456789abcdef/");
  view->Hide();  // queued again once the loop runs
  EXPECT_TRUE(opened_.empty());

  view->ShowFront();  // the tray's "Показать окно", a second start
  EXPECT_EQ(opened_, std::vector<std::string>{(dir_ / "screen.html").string()});
  view->Hide();  // the open tab is the person's
  view->ShowFront();
  EXPECT_EQ(opened_.size(), 2u);
}

// Without a tray a start in the tray shows the window after all, before the navigation.
TEST_F(BrowserViewTest, AWindowShownAgainBeforeTheNavigationOpensThePage) {
  auto view = View();
  view->Hide();
  view->ShowFront();
  EXPECT_TRUE(opened_.empty());  // nothing to show yet
  view->Navigate("http://127.0.0.1:41234/0123456789abcdef/");
  EXPECT_EQ(opened_.size(), 1u);
}

TEST_F(BrowserViewTest, TheAddressCannotLeaveItsAttribute) {
  const std::string page = browserPage("http://127.0.0.1:1/x\"><script>alert(1)</script>");
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("x&quot;&gt;&lt;script&gt;"), std::string::npos);
}

TEST_F(BrowserViewTest, RunServesDispatchedWorkUntilTerminate) {
  auto view = View();
  WebView* raw = view.get();
  bool ran = false;
  std::thread other([&] {
    raw->Dispatch([&] { ran = true; });
    raw->Dispatch([raw] { raw->Terminate(); });
  });
  view->Run();
  other.join();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace vantrel::cmd
