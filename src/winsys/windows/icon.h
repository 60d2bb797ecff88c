// Icons from the PNG images the client carries, for the tray and the window.
#pragma once

#include <windows.h>

#include <string_view>

#include "base/result.h"

namespace vantrel::winsys {

// GetSystemMetrics, with 32 for a metric the system answers with 0.
int systemMetric(int index);

// An icon of the given size made by the system from PNG bytes; "winsys: система не приняла
// изображение значка" when it refuses them. The caller destroys the icon.
base::Result<HICON> createIcon(std::string_view png, int width, int height);

}  // namespace vantrel::winsys
