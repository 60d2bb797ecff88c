// vantrelvpn-window: the client's window on Linux, a GTK window with a WebKitGTK web view in a
// process of its own. GTK may be used from one thread only and the tray holds a thread of the
// client for it, so the window lives here; a crash of the web engine ends this program, never the
// client. The client starts it with the path of a socket in the environment and drives it over
// that connection (window_protocol.h). A failure before the window is up ends it with code 1 and
// one line on standard error that says why.
#include <gtk/gtk.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/files.h"
#include "cmd/vantrelvpn/linux/window_protocol.h"
#include "winsys/common/window.h"
#include "winsys/linux/fd.h"

// GTK, WebKit and the font libraries keep caches for the life of the process and never free them;
// a leak check at exit would report those. Leaks that no frame of these libraries made are still
// reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n";
}

// WebKit synchronises its threads with its own locks, and GLib, fontconfig and pango hand data
// between threads with atomics, none of which ThreadSanitizer sees in these uninstrumented
// libraries. Races whose accesses are in them are not reported; every race in our own code still is.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libjavascriptcoregtk-4.1.so\n"
         "race:libwebkit2gtk-4.1.so\n"
         "race:libglib-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libgio-2.0.so\n"
         "race:libfontconfig.so\n"
         "race:libpango-1.0.so\n"
         "race:libpangoft2-1.0.so\n";
}

namespace vantrel::cmd {
namespace {

namespace protocol = window_protocol;
namespace verb = window_protocol::verb;
using winsys::UniqueFd;

constexpr int kExitFailure = 1;
constexpr size_t kReadChunk = 64 * 1024;

// The frame in the page's colours where GTK draws it itself (client-side decorations); a window
// manager's own frame only learns the dark preference.
constexpr char kFrameStyle[] = R"css(
decoration { border: 1px solid #101C2E; }
headerbar, .titlebar { background: #0E1A2C; color: #EDF2F8; border-color: #101C2E; }
headerbar .title, .titlebar .title { color: #EDF2F8; }
)css";

int Fail(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  return kExitFailure;
}

base::Result<UniqueFd> ConnectToClient() {
  const char* path = std::getenv(protocol::kSocketVariable);
  if (path == nullptr || path[0] == '\0') {
    return base::Error::Errorf("окно: не задан сокет связи с клиентом (%s)", {protocol::kSocketVariable});
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof(address.sun_path)) {
    return base::Error::New("окно: путь к сокету клиента слишком длинный");
  }
  std::strcpy(address.sun_path, path);
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket || ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return base::Error::Errorf("окно: нет связи с клиентом: %v", {base::SysErrorf(errno, "connect")});
  }
  // The web engine's own processes have no business with it.
  ::unsetenv(protocol::kSocketVariable);
  return socket;
}

// Reads up to the first whole line (the client's "open"); what came after it stays in `incoming`.
base::Result<std::string> ReadFirstLine(int socket, protocol::LineBuffer& incoming) {
  std::string chunk(kReadChunk, '\0');
  while (true) {
    if (auto line = incoming.Next()) return *line;
    const ssize_t got = ::recv(socket, chunk.data(), chunk.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return base::Error::New("окно: клиент отключился, не прислав параметры окна");
    incoming.Append(std::string_view(chunk.data(), static_cast<size_t>(got)));
  }
}

GdkMonitor* MonitorOf(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  if (GdkWindow* shown = gtk_widget_get_window(window)) return gdk_display_get_monitor_at_window(display, shown);
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
  return gdk_display_get_monitor(display, 0);
}

GdkRectangle WorkArea(GtkWidget* window) {
  GdkRectangle area{};
  if (GdkMonitor* monitor = MonitorOf(window)) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

// A size in logical pixels within the work area less its margin; GTK applies the screen's scale.
winsys::Size Fitted(GtkWidget* window, int width, int height) {
  const GdkRectangle area = WorkArea(window);
  return winsys::fitToScreen({width, height}, {area.width, area.height});
}

uint64_t X11WindowId(GtkWidget* window) {
#ifdef GDK_WINDOWING_X11
  GdkWindow* shown = gtk_widget_get_window(window);
  if (shown != nullptr && GDK_IS_X11_WINDOW(shown)) return gdk_x11_window_get_xid(shown);
#endif
  (void)window;
  return 0;
}

WebKitWebContext* NewWebContext(const std::string& profile) {
  if (profile.empty()) return webkit_web_context_new_ephemeral();
  const std::string data = base::JoinPath(profile, "webview");
  const std::string cache = base::JoinPath(profile, "webview-cache");
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

// The web view with its profile in `options.user_data_dir`.
GtkWidget* NewWebView(const WebViewOptions& options) {
  WebKitWebContext* context = NewWebContext(options.user_data_dir);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, options.dev_tools);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(context);
  return view;
}

// The one window and what the client asks of it.
class WindowHost {
 public:
  WindowHost(UniqueFd socket, protocol::LineBuffer incoming, const WebViewOptions& options)
      : socket_(std::move(socket)),
        incoming_(std::move(incoming)),
        window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)),
        view_(NewWebView(options)),
        center_(options.center) {
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, options.title.c_str());
    const winsys::Size size = Fitted(window_, options.width, options.height);
    gtk_window_set_default_size(window, size.width, size.height);
    if (center_) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_window_set_focus_on_map(window, options.focus_on_show);
    gtk_container_add(GTK_CONTAINER(window_), view_);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&WindowHost::OnDelete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&WindowHost::OnDestroy), this);
    gtk_widget_show_all(window_);
    if (options.focus_on_show) gtk_window_present(window);
  }
  ~WindowHost() { g_main_loop_unref(loop_); }
  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;

  // Tells the client that the window is up, then serves it until the window or the client is gone.
  void Run() {
    Send(protocol::Line(verb::kReady, {std::to_string(X11WindowId(window_))}));
    GIOChannel* channel = g_io_channel_unix_new(socket_.get());
    watch_ = g_io_add_watch(channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &WindowHost::OnReadable,
                            this);
    g_io_channel_unref(channel);
    if (HandlePending() && !done_) g_main_loop_run(loop_);
    if (watch_ != 0) g_source_remove(watch_);
  }

 private:
  static gboolean OnReadable(GIOChannel*, GIOCondition, gpointer self) {
    auto* host = static_cast<WindowHost*>(self);
    if (host->ReadMore() && host->HandlePending()) return G_SOURCE_CONTINUE;
    host->watch_ = 0;
    host->Quit();
    return G_SOURCE_REMOVE;
  }

  // False once the client has gone.
  bool ReadMore() {
    std::string chunk(kReadChunk, '\0');
    ssize_t got = 0;
    do {
      got = ::recv(socket_.get(), chunk.data(), chunk.size(), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (got <= 0) return false;
    incoming_.Append(std::string_view(chunk.data(), static_cast<size_t>(got)));
    return true;
  }

  // Handles every whole line received; false once the window is gone.
  bool HandlePending() {
    while (window_ != nullptr) {
      auto line = incoming_.Next();
      if (!line) return true;
      Handle(protocol::Parse(*line));
    }
    return false;
  }

  void Handle(const protocol::Message& message) {
    const std::string& verb = message.verb;
    if (verb == verb::kNavigate) return Navigate(message);
    if (verb == verb::kShow) return gtk_window_present(GTK_WINDOW(window_));
    if (verb == verb::kHide) return gtk_widget_hide(window_);
    if (verb == verb::kStyle) return StyleFrame();
    if (verb == verb::kClose) return gtk_widget_destroy(window_);  // OnDestroy says "gone" and quits
    if (message.fields.empty()) return;
    const std::string& request = message.fields.front();
    if (verb == verb::kIcon) return Answer(request, SetIcon(message));
    if (verb == verb::kFixed) return Answer(request, MakeFixed());
    if (verb == verb::kSize) return Answer(request, SetClientSize(message));
    Answer(request, base::Error::Errorf("окно: неизвестная команда %q", {verb}));
  }

  void Answer(const std::string& request, const base::Error& err) {
    Send(err ? protocol::Line(verb::kError, {request, protocol::Hex(err.text())})
             : protocol::Line(verb::kOk, {request}));
  }

  void Navigate(const protocol::Message& message) {
    if (message.fields.size() != 1) return;
    if (auto url = protocol::Unhex(message.fields[0])) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), url->c_str());
  }

  base::Error SetIcon(const protocol::Message& message) {
    auto png = message.fields.size() == 2 ? protocol::Unhex(message.fields[1]) : std::nullopt;
    if (!png) return base::Error::New("окно: значок не передан");
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GError* failure = nullptr;
    const auto* bytes = reinterpret_cast<const guchar*>(png->data());
    const bool read = gdk_pixbuf_loader_write(loader, bytes, png->size(), &failure) &&
                      gdk_pixbuf_loader_close(loader, &failure);
    GdkPixbuf* icon = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    base::Error err;
    if (icon != nullptr) {
      gtk_window_set_icon(GTK_WINDOW(window_), icon);
    } else {
      const char* reason = failure != nullptr ? failure->message : "пустая картинка";
      err = base::Error::Errorf("окно: значок не прочитан: %s", {reason});
      gdk_pixbuf_loader_close(loader, nullptr);  // a loader goes closed; closing twice does nothing
    }
    if (failure != nullptr) g_error_free(failure);
    g_object_unref(loader);
    return err;
  }

  // A window that is not resizable takes the size its content asks for, so the page keeps the
  // size it has now.
  base::Error MakeFixed() {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    gtk_widget_set_size_request(view_, width, height);
    gtk_window_set_resizable(GTK_WINDOW(window_), false);
    return {};
  }

  base::Error SetClientSize(const protocol::Message& message) {
    auto width = message.fields.size() == 3 ? protocol::Number(message.fields[1]) : std::nullopt;
    auto height = message.fields.size() == 3 ? protocol::Number(message.fields[2]) : std::nullopt;
    if (!width || !height || *width < 1 || *height < 1 || *width > INT32_MAX || *height > INT32_MAX) {
      return base::Error::New("окно: неверный размер рабочей области");
    }
    const winsys::Size size = Fitted(window_, static_cast<int>(*width), static_cast<int>(*height));
    // A window that is not resizable keeps to its default size and its content's request.
    if (!gtk_window_get_resizable(GTK_WINDOW(window_))) gtk_widget_set_size_request(view_, size.width, size.height);
    gtk_window_set_default_size(GTK_WINDOW(window_), size.width, size.height);
    gtk_window_resize(GTK_WINDOW(window_), size.width, size.height);
    if (center_) Center(size);
    return {};
  }

  void Center(winsys::Size size) {
    const GdkRectangle area = WorkArea(window_);
    const int x = area.x + (area.width - size.width) / 2;
    const int y = area.y + (area.height - size.height) / 2;
    gtk_window_move(GTK_WINDOW(window_), x, y);
  }

  void StyleFrame() {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    if (styled_) return;
    styled_ = true;
    GtkCssProvider* style = gtk_css_provider_new();
    gtk_css_provider_load_from_data(style, kFrameStyle, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window_), GTK_STYLE_PROVIDER(style),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(style);
  }

  // The close button: the client decides between hiding and closing.
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<WindowHost*>(self)->Send(protocol::Line(verb::kCloseRequest));
    return TRUE;
  }

  static void OnDestroy(GtkWidget*, gpointer self) {
    auto* host = static_cast<WindowHost*>(self);
    host->window_ = nullptr;
    host->view_ = nullptr;
    host->Send(protocol::Line(verb::kGone));
    host->Quit();
  }

  // Also before the loop runs: a "close" may come with the first lines.
  void Quit() {
    done_ = true;
    g_main_loop_quit(loop_);
  }

  // A client that has gone cannot be told anything; its socket's end shows up in the watch.
  void Send(const std::string& line) { (void)protocol::SendAll(socket_.get(), line); }

  UniqueFd socket_;
  protocol::LineBuffer incoming_;
  GtkWidget* window_;  // null once destroyed
  GtkWidget* view_;
  const bool center_;
  bool styled_ = false;
  guint watch_ = 0;
  GMainLoop* const loop_ = g_main_loop_new(nullptr, false);
  bool done_ = false;
};

// A client elevated for a person keeps the network-admin capability for its engines, and the
// programs it starts inherit it; the web engine has no use for it, and its sandbox refuses to
// start with any. Root's own window keeps root's rights.
void DropCapabilities() {
  if (::getuid() == 0) return;
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  ::syscall(SYS_capset, &header, none);
}

int Main(int argc, char** argv) {
  DropCapabilities();
  if (!gtk_init_check(&argc, &argv)) return Fail("окно: нет дисплея");
  auto socket = ConnectToClient();
  if (!socket.ok()) return Fail(socket.error().text());
  protocol::LineBuffer incoming;
  auto first = ReadFirstLine(socket->get(), incoming);
  if (!first.ok()) return Fail(first.error().text());
  auto options = protocol::ParseOpen(protocol::Parse(*first));
  if (!options.ok()) return Fail(options.error().text());
  WindowHost host(std::move(*socket), std::move(incoming), *options);
  host.Run();
  return 0;
}

}  // namespace
}  // namespace vantrel::cmd

int main(int argc, char** argv) { return vantrel::cmd::Main(argc, argv); }
