// The window's size rules both systems share: scaling logical pixels for the screen's density and
// keeping the window inside the work area.
#pragma once

namespace vantrel::winsys {

// The reference density: 96 dots per inch is one physical pixel per logical pixel.
inline constexpr int kReferenceDPI = 96;
// Room kept free around the window on the work area, in each dimension.
inline constexpr int kWorkAreaMargin = 24;

struct Size {
  int width = 0;
  int height = 0;

  bool operator==(const Size&) const = default;
};

// `length` logical pixels at `dpi` in physical pixels (truncated); unchanged when the density is
// unknown (0 or less).
int scaleForDPI(int length, int dpi);
// `size` limited to the work area less the margin; unchanged when the work area is unknown (either
// dimension below 1).
Size fitToScreen(Size size, Size workArea);

}  // namespace vantrel::winsys
