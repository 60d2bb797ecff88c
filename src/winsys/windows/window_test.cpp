#include "winsys/windows/window.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>

namespace vantrel::winsys {
namespace {

constexpr wchar_t kWindowClass[] = L"VantrelVPNWindowTest";
constexpr UINT kHookedMessage = WM_APP + 1;
constexpr UINT kOwnMessage = WM_APP + 2;
constexpr LRESULT kOwnAnswer = 7;

// The window's own procedure answers kOwnMessage, so a test sees whether a message reached it.
LRESULT CALLBACK OwnProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kOwnMessage) return kOwnAnswer;
  return ::DefWindowProcW(window, message, wparam, lparam);
}

std::string ClientIconPNG() {
  std::ifstream in(VANTREL_CLIENT_ICON_PNG, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

RECT WindowRect(HWND window) {
  RECT rect{};
  ::GetWindowRect(window, &rect);
  return rect;
}

bool SameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// A real, hidden top-level window with a sizing frame, as the web view host makes it.
class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = &OwnProcedure;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kWindowClass;
    ASSERT_NE(::RegisterClassW(&windowClass), 0);
  }

  void SetUp() override {
    window_ = ::CreateWindowExW(0, kWindowClass, L"Vantrel VPN", WS_OVERLAPPEDWINDOW, 10, 10, 640, 480, nullptr,
                                nullptr, ::GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window_, nullptr) << "no desktop: run under xvfb-run";
  }

  void TearDown() override {
    if (window_ != nullptr) ::DestroyWindow(window_);
  }

  HWND window_ = nullptr;
};

TEST_F(WindowTest, SetClientSizeGivesThatClientAreaCentredOnTheWorkArea) {
  ASSERT_FALSE(SetClientSize(window_, 320, 240));

  RECT client{};
  ASSERT_TRUE(::GetClientRect(window_, &client));
  EXPECT_EQ(client.right - client.left, 320);
  EXPECT_EQ(client.bottom - client.top, 240);

  RECT area{};
  ASSERT_TRUE(::SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0));
  const RECT frame = WindowRect(window_);
  EXPECT_EQ(frame.left, area.left + ((area.right - area.left) - (frame.right - frame.left)) / 2);
  EXPECT_EQ(frame.top, area.top + ((area.bottom - area.top) - (frame.bottom - frame.top)) / 2);
}

TEST_F(WindowTest, SetClientSizeRefusesAnEmptySizeAndLeavesTheWindow) {
  const RECT before = WindowRect(window_);
  for (const auto& [width, height] : {std::pair{320, 0}, std::pair{0, 240}, std::pair{-1, 240}}) {
    const base::Error err = SetClientSize(window_, width, height);
    EXPECT_EQ(err.text(), "winsys: размер рабочей области должен быть положительным") << width << "x" << height;
    EXPECT_TRUE(SameRect(WindowRect(window_), before)) << width << "x" << height;
  }
}

TEST_F(WindowTest, MakeWindowFixedRemovesTheSizingFrameAndMaximiseButtonOnly) {
  const LONG_PTR before = ::GetWindowLongPtrW(window_, GWL_STYLE);
  ASSERT_FALSE(MakeWindowFixed(window_));
  const LONG_PTR after = ::GetWindowLongPtrW(window_, GWL_STYLE);
  EXPECT_EQ(after & (WS_THICKFRAME | WS_MAXIMIZEBOX), 0);
  EXPECT_EQ(after, before & ~LONG_PTR{WS_THICKFRAME | WS_MAXIMIZEBOX});
  EXPECT_FALSE(MakeWindowFixed(window_)) << "a fixed window stays fixed";
}

TEST_F(WindowTest, SetWindowIconTakesTheClientIcon) {
  const std::string png = ClientIconPNG();
  ASSERT_FALSE(png.empty()) << VANTREL_CLIENT_ICON_PNG;
  ASSERT_FALSE(SetWindowIcon(window_, png));
  EXPECT_NE(::SendMessageW(window_, WM_GETICON, ICON_BIG, 0), 0);
  EXPECT_NE(::SendMessageW(window_, WM_GETICON, ICON_SMALL, 0), 0);
}

TEST_F(WindowTest, SetWindowIconRefusesBytesThatAreNoImageAndSetsNothing) {
  struct Case {
    std::string png;
    std::string want;
  };
  const Case cases[] = {
      {"\x89PNG but nothing of an image follows", "winsys: система не приняла изображение значка"},
      {"", "winsys: пустое изображение значка"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SetWindowIcon(window_, c.png).text(), c.want);
    EXPECT_EQ(::SendMessageW(window_, WM_GETICON, ICON_BIG, 0), 0);
    EXPECT_EQ(::SendMessageW(window_, WM_GETICON, ICON_SMALL, 0), 0);
  }
}

TEST_F(WindowTest, SubclassingTwiceReplacesTheHandlerAndKeepsTheOwnProcedure) {
  int firstCalls = 0;
  int secondCalls = 0;
  SubclassWindow(window_, [&](HWND, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (message != kHookedMessage) return std::nullopt;
    ++firstCalls;
    return 1;
  });
  const LONG_PTR hooked = ::GetWindowLongPtrW(window_, GWLP_WNDPROC);
  SubclassWindow(window_, [&](HWND, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (message != kHookedMessage) return std::nullopt;
    ++secondCalls;
    return 2;
  });

  EXPECT_EQ(::GetWindowLongPtrW(window_, GWLP_WNDPROC), hooked) << "hooked once";
  EXPECT_EQ(::SendMessageW(window_, kHookedMessage, 0, 0), 2);
  EXPECT_EQ(firstCalls, 0);
  EXPECT_EQ(secondCalls, 1);
  EXPECT_EQ(::SendMessageW(window_, kOwnMessage, 0, 0), kOwnAnswer) << "unhandled messages reach the own procedure";
}

TEST(WindowHelpersTest, AbsentWindowIsAnError) {
  const std::string png = ClientIconPNG();
  for (const base::Error& err : {MakeWindowFixed(nullptr), SetClientSize(nullptr, 320, 240), SetWindowIcon(nullptr, png)}) {
    EXPECT_EQ(err.text(), "winsys: окно ещё не создано");
  }
}

TEST(WindowHelpersTest, FitToScreenKeepsTheMarginOfTheWorkArea) {
  const Size area = WorkArea();
  ASSERT_GT(area.width, kWorkAreaMargin);
  ASSERT_GT(area.height, kWorkAreaMargin);
  EXPECT_EQ(FitToScreen({100000, 100000}), (Size{area.width - kWorkAreaMargin, area.height - kWorkAreaMargin}));
  EXPECT_EQ(FitToScreen({100, 80}), (Size{100, 80}));
}

}  // namespace
}  // namespace vantrel::winsys
