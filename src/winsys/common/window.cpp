#include "winsys/common/window.h"

#include <algorithm>

namespace vantrel::winsys {

int scaleForDPI(int length, int dpi) { return dpi > 0 ? length * dpi / kReferenceDPI : length; }

Size fitToScreen(Size size, Size workArea) {
  if (workArea.width < 1 || workArea.height < 1) return size;
  return {std::min(size.width, workArea.width - kWorkAreaMargin), std::min(size.height, workArea.height - kWorkAreaMargin)};
}

}  // namespace vantrel::winsys
