#include "winsys/windows/window.h"

#include <dwmapi.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "winsys/windows/icon.h"

namespace vantrel::winsys {
namespace {

// ---- Entry points of newer systems, looked up at run time --------------------------------------

using SetProcessDpiAwarenessContextFunc = BOOL(WINAPI*)(HANDLE context);
using SetProcessDpiAwarenessFunc = HRESULT(WINAPI*)(int awareness);
using GetDpiForSystemFunc = UINT(WINAPI*)();
using GetDpiForWindowFunc = UINT(WINAPI*)(HWND window);
using AdjustWindowRectExForDpiFunc = BOOL(WINAPI*)(RECT* rect, DWORD style, BOOL menu, DWORD exStyle, UINT dpi);

// DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2 and PROCESS_PER_MONITOR_DPI_AWARE; the headers of
// the oldest system we target do not have them.
const HANDLE kPerMonitorAwareV2Context = reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4));
constexpr int kProcessPerMonitorDpiAware = 2;

// Missing (nullptr) when `module` is not loaded or lacks `name`.
template <class Function>
Function LookUp(HMODULE module, const char* name) {
  if (module == nullptr) return nullptr;
  // GetProcAddress gives every entry point one type; the generic function pointer type in between
  // says that the cast to the real one is intended.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

HMODULE User32() { return ::GetModuleHandleW(L"user32.dll"); }

struct User32EntryPoints {
  SetProcessDpiAwarenessContextFunc setProcessDpiAwarenessContext = nullptr;
  GetDpiForSystemFunc getDpiForSystem = nullptr;
  GetDpiForWindowFunc getDpiForWindow = nullptr;
  AdjustWindowRectExForDpiFunc adjustWindowRectExForDpi = nullptr;
};

const User32EntryPoints& NewerUser32() {
  static const User32EntryPoints points{
      LookUp<SetProcessDpiAwarenessContextFunc>(User32(), "SetProcessDpiAwarenessContext"),
      LookUp<GetDpiForSystemFunc>(User32(), "GetDpiForSystem"),
      LookUp<GetDpiForWindowFunc>(User32(), "GetDpiForWindow"),
      LookUp<AdjustWindowRectExForDpiFunc>(User32(), "AdjustWindowRectExForDpi"),
  };
  return points;
}

// ---- Frame and placement ----------------------------------------------------------------------

// Frame colours (0x00BBGGRR) that match the screen's dark page.
constexpr DWORD kCaptionColor = 0x002C1A0E;
constexpr DWORD kBorderColor = 0x002E1C10;
constexpr DWORD kCaptionTextColor = 0x00F8F2ED;

// DWM attributes of Windows 10 and 11, missing from older headers.
constexpr DWORD kUseImmersiveDarkMode = 20;
constexpr DWORD kBorderColorAttribute = 34;
constexpr DWORD kCaptionColorAttribute = 35;
constexpr DWORD kTextColorAttribute = 36;

constexpr LONG_PTR kResizableBits = WS_THICKFRAME | WS_MAXIMIZEBOX;

base::Error WindowMissing() { return base::Error::New("winsys: окно ещё не создано"); }
base::Error StyleUnreadable() { return base::Error::New("winsys: не удалось прочитать стиль окна"); }

// Older systems do not know an attribute and refuse it; the frame then keeps its usual look.
void setWindowAttribute(HWND window, DWORD attribute, DWORD value) {
  ::DwmSetWindowAttribute(window, attribute, &value, sizeof value);
}

std::optional<RECT> WorkAreaRect() {
  RECT area{};
  if (!::SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0)) return std::nullopt;
  return area;
}

// The window rectangle around the client rectangle `rect`, at the window's own density when the
// system can tell it.
base::Error adjustForFrame(HWND window, DWORD style, DWORD exStyle, RECT& rect) {
  const User32EntryPoints& user32 = NewerUser32();
  if (user32.adjustWindowRectExForDpi != nullptr && user32.getDpiForWindow != nullptr) {
    const UINT dpi = user32.getDpiForWindow(window);
    RECT scaled = rect;
    if (dpi != 0 && user32.adjustWindowRectExForDpi(&scaled, style, FALSE, exStyle, dpi)) {
      rect = scaled;
      return {};
    }
  }
  if (!::AdjustWindowRectEx(&rect, style, FALSE, exStyle)) {
    return base::Error::New("winsys: не удалось вычислить размер рамки окна");
  }
  return {};
}

// The top-left corner that centres a window of `size` on the work area, never above or left of it.
POINT centerOnWorkArea(Size size) {
  const auto area = WorkAreaRect();
  if (!area) return {0, 0};
  const LONG width = area->right - area->left;
  const LONG height = area->bottom - area->top;
  return {std::max(area->left, area->left + (width - size.width) / 2),
          std::max(area->top, area->top + (height - size.height) / 2)};
}

// ---- Message hooks ----------------------------------------------------------------------------

struct Hook {
  WNDPROC previous = nullptr;
  std::shared_ptr<const WindowHandler> handler;
};

struct HookRegistry {
  std::mutex mu;
  std::unordered_map<HWND, Hook> hooks;  // guarded by mu
};

HookRegistry& Hooks() {
  // Never destroyed: a hooked window may still get messages while the process ends.
  static auto* registry = new HookRegistry;
  return *registry;
}

Hook FindHook(HWND window) {
  HookRegistry& registry = Hooks();
  std::lock_guard lock(registry.mu);
  const auto found = registry.hooks.find(window);
  return found != registry.hooks.end() ? found->second : Hook{};
}

void ForgetHook(HWND window) {
  HookRegistry& registry = Hooks();
  std::lock_guard lock(registry.mu);
  registry.hooks.erase(window);
}

// The window procedure of every hooked window. The registry is not locked while the handler runs,
// so that a handler may hook windows itself.
LRESULT CALLBACK subclassProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  const Hook hook = FindHook(window);
  // The window's last message: its handle may name another window later.
  if (message == WM_NCDESTROY) ForgetHook(window);
  if (hook.handler) {
    if (const auto result = (*hook.handler)(window, message, wparam, lparam)) return *result;
  }
  if (hook.previous != nullptr) return ::CallWindowProcW(hook.previous, window, message, wparam, lparam);
  return ::DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

void EnableDPIAwareness() {
  if (const auto set = NewerUser32().setProcessDpiAwarenessContext;
      set != nullptr && set(kPerMonitorAwareV2Context) != FALSE) {
    return;
  }
  // Windows 8.1 and early Windows 10 have the per-monitor setting in shcore only.
  const HMODULE shcore = ::LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (const auto set = LookUp<SetProcessDpiAwarenessFunc>(shcore, "SetProcessDpiAwareness");
      set != nullptr && set(kProcessPerMonitorDpiAware) == S_OK) {
    return;
  }
  ::SetProcessDPIAware();
}

int ScaleForDPI(int length) {
  const auto getDpiForSystem = NewerUser32().getDpiForSystem;
  if (getDpiForSystem == nullptr) return length;
  return scaleForDPI(length, static_cast<int>(getDpiForSystem()));
}

Size WorkArea() {
  const auto area = WorkAreaRect();
  if (!area) return {};
  return {area->right - area->left, area->bottom - area->top};
}

Size FitToScreen(Size size) { return fitToScreen(size, WorkArea()); }

void StyleWindowFrame(HWND window) {
  if (window == nullptr) return;
  setWindowAttribute(window, kUseImmersiveDarkMode, TRUE);
  setWindowAttribute(window, kCaptionColorAttribute, kCaptionColor);
  setWindowAttribute(window, kBorderColorAttribute, kBorderColor);
  setWindowAttribute(window, kTextColorAttribute, kCaptionTextColor);
}

base::Error MakeWindowFixed(HWND window) {
  if (window == nullptr) return WindowMissing();
  const LONG_PTR style = ::GetWindowLongPtrW(window, GWL_STYLE);
  if (style == 0) return StyleUnreadable();
  const LONG_PTR fixed = style & ~kResizableBits;
  if (fixed == style) return {};
  ::SetWindowLongPtrW(window, GWL_STYLE, fixed);
  // The frame is drawn from the style only once the window is told that it changed.
  ::SetWindowPos(window, nullptr, 0, 0, 0, 0,
                 SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  return {};
}

base::Error SetClientSize(HWND window, int width, int height) {
  if (window == nullptr) return WindowMissing();
  if (width < 1 || height < 1) return base::Error::New("winsys: размер рабочей области должен быть положительным");
  const auto style = static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_STYLE));
  if (style == 0) return StyleUnreadable();
  const auto exStyle = static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_EXSTYLE));
  RECT frame{0, 0, width, height};
  if (base::Error err = adjustForFrame(window, style, exStyle, frame)) return err;
  const Size size = FitToScreen({frame.right - frame.left, frame.bottom - frame.top});
  const POINT corner = centerOnWorkArea(size);
  ::SetWindowPos(window, nullptr, corner.x, corner.y, size.width, size.height,
                 SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  return {};
}

base::Error SetWindowIcon(HWND window, std::string_view png) {
  if (window == nullptr) return WindowMissing();
  if (png.empty()) return base::Error::New("winsys: пустое изображение значка");
  auto largeIcon = createIcon(png, systemMetric(SM_CXICON), systemMetric(SM_CYICON));
  if (!largeIcon.ok()) return largeIcon.error();
  auto smallIcon = createIcon(png, systemMetric(SM_CXSMICON), systemMetric(SM_CYSMICON));
  if (!smallIcon.ok()) {
    ::DestroyIcon(*largeIcon);
    return smallIcon.error();
  }
  ::SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(*largeIcon));
  ::SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(*smallIcon));
  return {};
}

void SubclassWindow(HWND window, WindowHandler handler) {
  if (window == nullptr || !handler) return;
  auto shared = std::make_shared<const WindowHandler>(std::move(handler));
  HookRegistry& registry = Hooks();
  std::lock_guard lock(registry.mu);
  if (const auto found = registry.hooks.find(window); found != registry.hooks.end()) {
    found->second.handler = std::move(shared);
    return;
  }
  // Held across the swap: a message on the window's own thread waits until the hook is recorded.
  const LONG_PTR previous = ::SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&subclassProc));
  if (previous == 0) return;
  registry.hooks[window] = Hook{reinterpret_cast<WNDPROC>(previous), std::move(shared)};
}

void ApplySuggestedBounds(HWND window, const RECT* suggested) {
  if (window == nullptr || suggested == nullptr) return;
  ::SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                 suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
}

void ShowWindowFront(HWND window) {
  if (window == nullptr) return;
  ::ShowWindow(window, SW_RESTORE);
  ::SetForegroundWindow(window);
  ::SetActiveWindow(window);
}

void HideWindow(HWND window) {
  if (window != nullptr) ::ShowWindow(window, SW_HIDE);
}

}  // namespace vantrel::winsys
