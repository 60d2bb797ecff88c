// The Win32 helpers that dress the web view's top-level window: DPI awareness and scaling, a
// fixed-size dark frame of a given client size centred on the work area, the window icon and a
// hook into the window's messages.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "winsys/common/window.h"

namespace vantrel::winsys {

// Declares the process aware of each monitor's density, by the newest way the system offers.
void EnableDPIAwareness();
// `length` logical pixels in physical pixels at the system's density.
int ScaleForDPI(int length);
// The primary monitor's work area; 0 × 0 when the system does not tell.
Size WorkArea();
// `size` limited to the work area less the margin.
Size FitToScreen(Size size);

// A dark caption and border (ignored by systems that do not know the attributes).
void StyleWindowFrame(HWND window);
// Removes the sizing frame and the maximise button.
base::Error MakeWindowFixed(HWND window);
// Sizes the window so that its client area is `width` × `height` (limited to the work area) and
// centres it on the work area.
base::Error SetClientSize(HWND window, int width, int height);
// The window's large and small icons from PNG bytes. The window keeps them for its lifetime.
base::Error SetWindowIcon(HWND window, std::string_view png);

// A hook into a window's messages: a result when it handled the message, nothing to pass it on.
using WindowHandler = std::function<std::optional<LRESULT>(HWND window, UINT message, WPARAM wparam, LPARAM lparam)>;
// Hooks `handler` into the window's messages; a window hooked already gets the new handler instead
// of the old one. Handlers run on the window's thread and may call these functions.
void SubclassWindow(HWND window, WindowHandler handler);

// Moves the window to the bounds the system suggests with WM_DPICHANGED.
void ApplySuggestedBounds(HWND window, const RECT* suggested);
// Restores the window and brings it to the front.
void ShowWindowFront(HWND window);
void HideWindow(HWND window);

}  // namespace vantrel::winsys
