// window_shot <X11 window id> <out.png>: saves what a window on the display shows, for tests that
// keep a picture of what the person sees.
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int Fail(const std::string& line) {
  std::fprintf(stderr, "window_shot: %s\n", line.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: window_shot <X11 window id> <out.png>");
  gdk_set_allowed_backends("x11");
  if (!gdk_init_check(&argc, &argv)) return Fail("no X11 display");
  char* end = nullptr;
  const unsigned long id = std::strtoul(argv[1], &end, 0);
  if (end == argv[1] || *end != '\0' || id == 0) return Fail(std::string("not a window id: ") + argv[1]);

  GdkWindow* window = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), id);
  if (window == nullptr) return Fail("no such window");
  // A hidden window shows nothing: there is no picture of it to take. Asked of the X server itself,
  // since GDK does not follow the state of windows of other programs.
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(gdk_x11_display_get_xdisplay(gdk_display_get_default()), id, &attributes) == 0 ||
      attributes.map_state != IsViewable) {
    return Fail("the window is not on the screen");
  }
  GdkPixbuf* picture =
      gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
  if (picture == nullptr) return Fail("the window shows nothing (not mapped?)");
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(picture, argv[2], "png", &error, nullptr);
  g_object_unref(picture);
  g_object_unref(window);
  if (!saved) {
    const std::string reason = error->message;
    g_error_free(error);
    return Fail(reason);
  }
  return 0;
}
