// The tray in a desktop session of the test's own: a private session bus (dbus-daemon), a virtual
// display (Xvfb) and Debian's status-notifier watcher. The test itself is the panel that shows
// icons (the status-notifier host) and the service that shows notices, each on a D-Bus connection
// of its own, and it drives the icon the way a panel does: properties, the D-Bus menu, clicks.
//
// GLib keeps one session bus connection and GTK one display per process, so every tray of a test
// process lives in one session; the refusals need other sessions and run in processes of their own.
#include "winsys/linux/tray.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "support/recorder.h"

// GLib hands objects between its threads with reference counts and bit locks made of atomics
// that ThreadSanitizer does not see in an uninstrumented library: freeing on one thread what another
// made reads as a race. Races whose accesses are in GLib itself are not reported; every race in
// our own code still is.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so.0\n"
         "race:libgobject-2.0.so.0\n"
         "race:libgio-2.0.so.0\n";
}

namespace vantrel::winsys {
namespace {

using namespace std::chrono_literals;
using base::Clock;

// How long the session's programs and the icon may take to answer on a busy machine.
constexpr auto kPatience = 10s;

constexpr char kItemPath[] = "/org/ayatana/NotificationItem/VantrelVPN";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
constexpr char kImage[] = "\x89PNG\r\n\x1a\n not really an image";

using testing::Recorder;

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

std::string TakeMessage(GError* error) {
  std::string message = error->message;
  g_error_free(error);
  return message;
}

std::string StringIn(GVariant* value) { return g_variant_get_string(value, nullptr); }

// A D-Bus connection of the test's own. It records the signals that reach it (after Subscribe) and
// answers method calls with `answer` (the reply's body; none for an error).
class BusPeer {
 public:
  using Answer = std::function<GVariant*(const std::string& member, GVariant* args)>;

  static base::Result<std::unique_ptr<BusPeer>> Connect(const std::string& address, Answer answer = {}) {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) return base::Error::New("test bus: " + TakeMessage(error));
    return std::unique_ptr<BusPeer>(new BusPeer(connection, std::move(answer)));
  }

  ~BusPeer() {
    {
      std::lock_guard lock(PeersMu());
      Peers().erase(connection_);
    }
    g_dbus_connection_remove_filter(connection_, filter_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }

  std::string UniqueName() const { return g_dbus_connection_get_unique_name(connection_); }

  // The call's answer, or none with the failure in `failure`.
  Variant Call(const std::string& destination, const std::string& path, const char* interface, const char* method,
               GVariant* args, const char* replyType, std::string* failure = nullptr) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, destination.c_str(), path.c_str(), interface, method, args,
                                                  G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE,
                                                  static_cast<int>(std::chrono::milliseconds(kPatience).count()),
                                                  nullptr, &error);
    if (reply == nullptr) {
      std::string message = TakeMessage(error);
      if (failure != nullptr) {
        *failure = message;
      } else {
        ADD_FAILURE() << method << " failed: " << message;
      }
    }
    return Variant(reply);
  }

  Variant Property(const std::string& destination, const std::string& path, const char* interface, const char* name,
                   std::string* failure = nullptr) {
    Variant reply = Call(destination, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", interface, name), "(v)", failure);
    if (!reply) return {};
    Variant boxed(g_variant_get_child_value(reply.get(), 0));
    return Variant(g_variant_get_variant(boxed.get()));
  }

  // Signals matching `rule` reach the peer from now on.
  void Subscribe(const std::string& rule) {
    Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
         g_variant_new("(s)", rule.c_str()), "()");
  }

  void OwnName(const char* name) {
    Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
         g_variant_new("(su)", name, 4u /* do not queue */), "(u)");
  }

  Recorder<std::string>& signals() { return signals_; }

  // Waits until the signal `member` has come `count` times since the last Clear of signals().
  bool AwaitSignal(const std::string& member, size_t count) {
    const auto deadline = Clock::now() + kPatience;
    for (size_t seen = signals_.Count(); Clock::now() < deadline; seen = signals_.Count()) {
      auto values = signals_.Values();
      if (static_cast<size_t>(std::count(values.begin(), values.end(), member)) >= count) return true;
      signals_.AwaitCount(seen + 1);
    }
    return false;
  }

 private:
  BusPeer(GDBusConnection* connection, Answer answer) : connection_(connection), answer_(std::move(answer)) {
    {
      std::lock_guard lock(PeersMu());
      Peers()[connection_] = this;
    }
    filter_ = g_dbus_connection_add_filter(connection_, &BusPeer::Filter, nullptr, nullptr);
  }

  // The filter runs on GLib's D-Bus thread. It finds its peer under this lock rather than through
  // GLib, so that the lock orders the peer's making before its use there.
  static std::mutex& PeersMu() {
    static std::mutex mu;
    return mu;
  }
  static std::map<GDBusConnection*, BusPeer*>& Peers() {
    static auto* peers = new std::map<GDBusConnection*, BusPeer*>;
    return *peers;
  }

  static GDBusMessage* Filter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer) {
    if (!incoming) return message;
    std::lock_guard lock(PeersMu());
    auto peer = Peers().find(connection);
    return peer == Peers().end() ? message : peer->second->Receive(message);
  }

  GDBusMessage* Receive(GDBusMessage* message) {
    const char* member = g_dbus_message_get_member(message);
    switch (g_dbus_message_get_message_type(message)) {
      case G_DBUS_MESSAGE_TYPE_SIGNAL:
        signals_.Add(member);
        return message;
      case G_DBUS_MESSAGE_TYPE_METHOD_CALL: {
        if (!answer_) return message;
        GVariant* body = answer_(member, g_dbus_message_get_body(message));
        GDBusMessage* reply = nullptr;
        if (body != nullptr) {
          reply = g_dbus_message_new_method_reply(message);
          g_dbus_message_set_body(reply, body);
        } else {
          reply = g_dbus_message_new_method_error_literal(message, "org.freedesktop.DBus.Error.UnknownMethod", member);
        }
        g_dbus_connection_send_message(connection_, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        g_object_unref(reply);
        g_object_unref(message);
        return nullptr;
      }
      default:
        return message;
    }
  }

  GDBusConnection* const connection_;
  const Answer answer_;
  guint filter_ = 0;
  Recorder<std::string> signals_;
};

struct Notice {
  std::string app, icon, title, text;
  bool operator==(const Notice&) const = default;
};

// The desktop's notification service, as far as libnotify uses it.
BusPeer::Answer NoticeService(Recorder<Notice>& notices) {
  return [&notices](const std::string& member, GVariant* args) -> GVariant* {
    if (member == "GetCapabilities") {
      const char* capabilities[] = {"body", nullptr};
      return g_variant_new("(^as)", capabilities);
    }
    if (member == "GetServerInformation") return g_variant_new("(ssss)", "test", "vantrel", "1", "1.2");
    if (member != "Notify") return nullptr;
    const char *app = nullptr, *icon = nullptr, *title = nullptr, *text = nullptr;
    g_variant_get_child(args, 0, "&s", &app);
    g_variant_get_child(args, 2, "&s", &icon);
    g_variant_get_child(args, 3, "&s", &title);
    g_variant_get_child(args, 4, "&s", &text);
    notices.Add({app, icon, title, text});
    return g_variant_new("(u)", static_cast<guint32>(notices.Count()));
  };
}

std::string FindProgram(const char* name) {
  gchar* path = g_find_program_in_path(name);
  std::string found = path != nullptr ? path : "";
  g_free(path);
  return found;
}

// Waits for a line of the program's output that `wanted` accepts.
base::Result<std::string> AwaitLine(base::ChildProcess& program, const std::function<bool(const std::string&)>& wanted) {
  const auto deadline = Clock::now() + kPatience;
  while (Clock::now() < deadline) {
    const std::string output = program.Output();
    size_t start = 0;
    for (size_t end = output.find('\n'); end != std::string::npos; start = end + 1, end = output.find('\n', start)) {
      std::string line = output.substr(start, end - start);
      if (wanted(line)) return line;
    }
    if (program.Exited()) return base::Error::New("test session: the program ended: " + program.Output());
    std::this_thread::sleep_for(10ms);  // the program says nothing but its output
  }
  return base::Error::New("test session: no answer from the program: " + program.Output());
}

// Which parts of a desktop session to start.
struct Parts {
  bool bus = true, watcher = true, panel = true, display = true;
};

// A desktop session of the test's own (see the top of the file). Its programs end with the process.
class Desktop {
 public:
  // What this machine lacks for the session, or "".
  static std::string Missing(const Parts& parts) {
    std::string missing;
    for (auto [needed, program] : {std::pair{parts.bus, "dbus-daemon"}, std::pair{parts.watcher, "status-notifier-watcher"},
                                   std::pair{parts.display, "Xvfb"}}) {
      if (needed && FindProgram(program).empty()) missing += std::string(missing.empty() ? "" : ", ") + program;
    }
    return missing.empty() ? "" : "the tray's session needs " + missing + " (scripts/install-deps installs them)";
  }

  base::Error Start(const Parts& parts) {
    if (parts.bus) {
      if (base::Error err = StartBus()) return err;
    }
    if (parts.watcher) {
      if (base::Error err = StartWatcher()) return err;
    }
    if (parts.panel) {
      if (base::Error err = StartPanel()) return err;
    }
    if (parts.display) {
      if (base::Error err = StartDisplay()) return err;
    }
    return {};
  }

  // This process joins the session: its bus and its display.
  void Enter() const {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.empty() ? "unix:path=/nonexistent/bus" : busAddress_.c_str(), 1);
    if (display_.empty()) {
      ::unsetenv("DISPLAY");
    } else {
      ::setenv("DISPLAY", display_.c_str(), 1);
    }
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("GDK_BACKEND");
    ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus in this session
  }

  BusPeer& panel() { return *panel_; }
  Recorder<Notice>& notices() { return notices_; }

 private:
  base::Error StartBus() {
    char folder[] = "/tmp/vantrel-tray-bus-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return base::SysErrorf(errno, "mkdtemp");
    const std::string config = base::JoinPath(folder, "bus.conf");
    base::Result<std::string> address = StartBusDaemon(config);
    // The daemon has read its configuration by the time it gives its address.
    (void)base::RemoveFile(config);
    ::rmdir(folder);
    if (!address.ok()) return address.error();
    busAddress_ = *address;
    auto notices = BusPeer::Connect(busAddress_, NoticeService(notices_));
    if (!notices.ok()) return notices.error();
    noticeService_ = std::move(notices).value();
    noticeService_->OwnName("org.freedesktop.Notifications");
    auto panel = BusPeer::Connect(busAddress_);
    if (!panel.ok()) return panel.error();
    panel_ = std::move(panel).value();
    return {};
  }

  // The daemon's address.
  base::Result<std::string> StartBusDaemon(const std::string& config) {
    // No service activation: nothing but what the test starts is on this bus.
    if (base::Error err = base::WriteFileAtomic(config,
                                                "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                                                "<auth>EXTERNAL</auth><policy context=\"default\">"
                                                "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>",
                                                0600)) {
      return err;
    }
    auto daemon = base::ChildProcess::Start(FindProgram("dbus-daemon"),
                                            {"--config-file=" + config, "--nofork", "--print-address=1"});
    if (!daemon.ok()) return daemon.error();
    busDaemon_ = std::move(daemon).value();
    return AwaitLine(*busDaemon_, [](const std::string& line) { return line.starts_with("unix:"); });
  }

  base::Error StartWatcher() {
    auto watcher = base::ChildProcess::Start(FindProgram("status-notifier-watcher"), {},
                                             {.environment = {"DBUS_SESSION_BUS_ADDRESS=" + busAddress_}});
    if (!watcher.ok()) return watcher.error();
    watcher_ = std::move(watcher).value();
    // The watcher says nothing when it is ready, and it serves its object a moment after it took its name.
    std::string failure;
    for (const auto deadline = Clock::now() + kPatience; Clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
      failure.clear();
      if (panel_->Property(kWatcherName, kWatcherPath, kWatcherName, "ProtocolVersion", &failure)) return {};
    }
    return base::Error::New("test session: no watcher: " + failure + " " + watcher_->Output());
  }

  // The test becomes the panel: a status-notifier host that hears the icon's signals.
  base::Error StartPanel() {
    panel_->Subscribe(std::string("type='signal',interface='") + kItemInterface + "'");
    std::string failure;
    panel_->Call(kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierHost",
                 g_variant_new("(s)", panel_->UniqueName().c_str()), "()", &failure);
    if (!failure.empty()) return base::Error::New("test session: the panel was not registered: " + failure);
    return {};
  }

  base::Error StartDisplay() {
    auto display = base::ChildProcess::Start(FindProgram("Xvfb"),
                                             {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"});
    if (!display.ok()) return display.error();
    displayServer_ = std::move(display).value();
    auto number = AwaitLine(*displayServer_, [](const std::string& line) {
      return !line.empty() && std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; });
    });
    if (!number.ok()) return number.error();
    display_ = ":" + *number;
    return {};
  }

  std::unique_ptr<base::ChildProcess> busDaemon_, watcher_, displayServer_;
  std::string busAddress_, display_;
  Recorder<Notice> notices_;
  std::unique_ptr<BusPeer> noticeService_, panel_;
};

// The session every tray of this process lives in, with a runtime folder of its own for the icon's
// image; made at the first use and kept to the end of the process.
base::Result<Desktop*> LiveDesktop() {
  static Desktop* desktop = nullptr;
  static base::Error failed;
  static std::once_flag once;
  std::call_once(once, [] {
    static char runtime[] = "/tmp/vantrel-tray-test-XXXXXX";
    if (::mkdtemp(runtime) == nullptr) {
      failed = base::SysErrorf(errno, "mkdtemp");
      return;
    }
    std::atexit([] { ::rmdir(runtime); });  // empty by then: a closed icon takes its image away
    ::setenv("XDG_RUNTIME_DIR", runtime, 1);
    auto* made = new Desktop;
    failed = made->Start(Parts{});
    if (failed) return;
    made->Enter();
    desktop = made;
  });
  if (failed) return failed;
  return desktop;
}

// The icon as the panel sees it: its properties, its menu and the clicks on it.
class PanelView {
 public:
  PanelView(BusPeer& panel, std::string item) : panel_(panel), item_(std::move(item)) {}

  std::string Text(const char* property, std::string* failure = nullptr) {
    Variant value = panel_.Property(item_, kItemPath, kItemInterface, property, failure);
    return value ? StringIn(value.get()) : "";
  }

  struct Entry {
    int id = 0;
    std::string label;  // "" for a separator
  };

  // The menu's entries as the panel reads them.
  std::vector<Entry> Menu() {
    Variant reply = panel_.Call(item_, MenuPath(), kMenuInterface, "GetLayout",
                                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    std::vector<Entry> entries;
    if (!reply) return entries;
    Variant layout(g_variant_get_child_value(reply.get(), 1));
    Variant children(g_variant_get_child_value(layout.get(), 2));
    for (size_t i = 0; i < g_variant_n_children(children.get()); ++i) {
      Variant boxed(g_variant_get_child_value(children.get(), i));
      Variant node(g_variant_get_variant(boxed.get()));
      Variant properties(g_variant_get_child_value(node.get(), 1));
      Entry entry;
      g_variant_get_child(node.get(), 0, "i", &entry.id);
      const char* text = nullptr;
      if (g_variant_lookup(properties.get(), "label", "&s", &text)) entry.label = text;
      if (g_variant_lookup(properties.get(), "type", "&s", &text) && std::string(text) != "separator") {
        ADD_FAILURE() << "an entry of type " << text;
      }
      entries.push_back(entry);
    }
    return entries;
  }

  // Tells the icon that its menu opens, as a panel does before it shows it.
  void AnnounceMenu() {
    panel_.Call(item_, MenuPath(), kMenuInterface, "AboutToShow", g_variant_new("(i)", 0), "(b)");
  }

  void Click(int id) {
    panel_.Call(item_, MenuPath(), kMenuInterface, "Event",
                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), "()");
  }

  // A click on the icon itself: "Activate" (left) or "SecondaryActivate" (middle); the failure, if any.
  std::string ClickIcon(const char* method) {
    std::string failure;
    panel_.Call(item_, kItemPath, kItemInterface, method, g_variant_new("(ii)", 0, 0), "()", &failure);
    return failure;
  }

 private:
  std::string MenuPath() {
    Variant path = panel_.Property(item_, kItemPath, kItemInterface, "Menu");
    return path ? StringIn(path.get()) : "";
  }

  BusPeer& panel_;
  const std::string item_;
};

std::vector<std::string> Labels(const std::vector<PanelView::Entry>& entries) {
  std::vector<std::string> labels;
  for (const auto& entry : entries) labels.push_back(entry.label);
  return labels;
}

// The bus name the icons of this process have.
std::string OwnBusName() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  std::string name = bus != nullptr ? g_dbus_connection_get_unique_name(bus) : "";
  if (bus != nullptr) g_object_unref(bus);
  return name;
}

// The menu the test offers: items that can change between openings; what was asked and run.
class MenuSource {
 public:
  void Set(std::vector<std::string> labels) {
    std::lock_guard lock(mu_);
    labels_ = std::move(labels);
  }

  std::function<std::vector<TrayItem>()> Items() {
    return [this] {
      asked.Add(std::this_thread::get_id());
      std::lock_guard lock(mu_);
      std::vector<TrayItem> items;
      for (const std::string& label : labels_) {
        items.push_back({label, label.empty() ? std::function<void()>{} : [this, label] { ran.Add(label); }});
      }
      return items;
    };
  }

  Recorder<std::thread::id> asked;  // the threads that asked for the items
  Recorder<std::string> ran;        // the labels of the items run

 private:
  std::mutex mu_;
  std::vector<std::string> labels_;
};

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string missing = Desktop::Missing(Parts{}); !missing.empty()) GTEST_SKIP() << missing;
    auto desktop = LiveDesktop();
    ASSERT_TRUE(desktop.ok()) << desktop.error().text();
    desktop_ = *desktop;
    desktop_->panel().signals().Clear();
    desktop_->notices().Clear();
  }

  TrayOptions Options() {
    return {.Tooltip = "Vantrel VPN", .IconPNG = std::string(kImage, sizeof kImage - 1),
            .OnActivate = [this] { activations.Add(std::this_thread::get_id()); }, .Items = menu.Items()};
  }

  std::unique_ptr<Tray> MakeTray(TrayOptions options, const TrayTimings& timings = {}) {
    auto tray = NewTray(std::move(options), timings);
    EXPECT_TRUE(tray.ok()) << tray.error().text();
    return tray.ok() ? std::move(tray).value() : nullptr;
  }

  PanelView View() { return PanelView(desktop_->panel(), OwnBusName()); }

  Desktop* desktop_ = nullptr;
  MenuSource menu;
  Recorder<std::thread::id> activations;
};

TEST_F(TrayTest, ThePanelShowsTheIconWithItsImageAndTooltip) {
  auto tray = MakeTray(Options());
  ASSERT_NE(tray, nullptr);
  PanelView view = View();

  Variant items = desktop_->panel().Property(kWatcherName, kWatcherPath, kWatcherName, "RegisteredStatusNotifierItems");
  ASSERT_TRUE(items);
  std::vector<std::string> registered;
  for (size_t i = 0; i < g_variant_n_children(items.get()); ++i) {
    registered.push_back(StringIn(Variant(g_variant_get_child_value(items.get(), i)).get()));
  }
  EXPECT_TRUE(std::any_of(registered.begin(), registered.end(),
                          [](const std::string& item) { return item.starts_with(OwnBusName()); }))
      << ::testing::PrintToString(registered);

  EXPECT_EQ(view.Text("Status"), "Active");
  EXPECT_EQ(view.Text("Title"), "Vantrel VPN");
  auto image = base::ReadFile(base::JoinPath(view.Text("IconThemePath"), view.Text("IconName") + ".png"));
  ASSERT_TRUE(image.ok()) << image.error().text();
  EXPECT_EQ(*image, std::string(kImage, sizeof kImage - 1));

  tray->SetTooltip("Vantrel VPN — защищено · de");
  ASSERT_TRUE(desktop_->panel().AwaitSignal("NewTitle", 1));
  EXPECT_EQ(view.Text("Title"), "Vantrel VPN — защищено · de");
}

TEST_F(TrayTest, AnIconWithoutImageShowsAStandardOne) {
  TrayOptions options = Options();
  options.IconPNG.clear();
  auto tray = MakeTray(std::move(options));
  ASSERT_NE(tray, nullptr);
  PanelView view = View();
  EXPECT_EQ(view.Text("IconName"), "network-vpn");
  EXPECT_EQ(view.Text("IconThemePath"), "");
}

TEST_F(TrayTest, TheMenuIsAskedForEachTimeItOpens) {
  menu.Set({"Показать окно", "", "Выйти из Vantrel VPN", "bad \xff label"});
  auto tray = MakeTray(Options());
  ASSERT_NE(tray, nullptr);
  PanelView view = View();

  size_t asked = menu.asked.Count();
  view.AnnounceMenu();
  ASSERT_TRUE(menu.asked.AwaitCount(++asked));
  const auto first = view.Menu();
  EXPECT_EQ(Labels(first), (std::vector<std::string>{"Показать окно", "", "Выйти из Vantrel VPN"}));

  // Unchanged items keep their ids, so that a click racing the refresh still lands.
  view.AnnounceMenu();
  ASSERT_TRUE(menu.asked.AwaitCount(++asked));
  const auto again = view.Menu();
  ASSERT_EQ(again.size(), first.size());
  for (size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].id, first[i].id) << i;

  menu.Set({"Показать окно", "Отключить", "", "Выйти из Vantrel VPN"});
  view.AnnounceMenu();
  ASSERT_TRUE(menu.asked.AwaitCount(++asked));
  EXPECT_EQ(Labels(view.Menu()), (std::vector<std::string>{"Показать окно", "Отключить", "", "Выйти из Vantrel VPN"}));

  menu.Set({});
  view.AnnounceMenu();
  ASSERT_TRUE(menu.asked.AwaitCount(++asked));
  EXPECT_EQ(Labels(view.Menu()), std::vector<std::string>{});
}

TEST_F(TrayTest, AChosenItemRunsOnAThreadOfItsOwnAndASlowOneFreezesNothing) {
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  Recorder<std::thread::id> slowRan;
  Recorder<bool> slowDone;
  TrayOptions options = Options();
  options.Items = [&] {
    menu.asked.Add(std::this_thread::get_id());
    return std::vector<TrayItem>{{"Медленно", [&] {
                                    slowRan.Add(std::this_thread::get_id());
                                    {
                                      std::unique_lock lock(gateMu);
                                      gateCv.wait(lock, [&] { return open; });
                                    }
                                    slowDone.Add(true);
                                  }},
                                 {"Быстро", [&] { menu.ran.Add("Быстро"); }}};
  };
  auto tray = MakeTray(std::move(options));
  ASSERT_NE(tray, nullptr);
  PanelView view = View();

  size_t asked = menu.asked.Count();
  view.AnnounceMenu();
  ASSERT_TRUE(menu.asked.AwaitCount(++asked));
  const auto entries = view.Menu();
  ASSERT_EQ(entries.size(), 2u);

  view.Click(entries[0].id);
  ASSERT_TRUE(slowRan.AwaitCount(1));
  const std::thread::id iconThread = menu.asked.Values().back();
  EXPECT_NE(slowRan.Values()[0], iconThread);
  EXPECT_NE(slowRan.Values()[0], std::this_thread::get_id());

  // The slow item still runs; the icon answers and runs the next one.
  view.AnnounceMenu();
  ASSERT_TRUE(menu.asked.AwaitCount(++asked));
  view.Click(view.Menu()[1].id);
  EXPECT_TRUE(menu.ran.AwaitCount(1));
  {
    std::lock_guard lock(gateMu);
    open = true;
  }
  gateCv.notify_all();
  EXPECT_TRUE(slowDone.AwaitCount(1));
}

TEST_F(TrayTest, ALeftOrMiddleClickActivates) {
  auto tray = MakeTray(Options());
  ASSERT_NE(tray, nullptr);
  PanelView view = View();

  EXPECT_EQ(view.ClickIcon("Activate"), "");
  ASSERT_TRUE(activations.AwaitCount(1));
  EXPECT_EQ(view.ClickIcon("SecondaryActivate"), "");
  ASSERT_TRUE(activations.AwaitCount(2));
  for (std::thread::id thread : activations.Values()) EXPECT_NE(thread, std::this_thread::get_id());
}

TEST_F(TrayTest, WithoutAnActivationALeftClickIsLeftToThePanel) {
  TrayOptions options = Options();
  options.OnActivate = nullptr;
  auto tray = MakeTray(std::move(options));
  ASSERT_NE(tray, nullptr);
  // The panel opens the menu when the icon does not take the click.
  EXPECT_NE(View().ClickIcon("Activate"), "");
}

TEST_F(TrayTest, NoticesGoToTheNotificationServiceWithTheirIcon) {
  auto tray = MakeTray(Options());
  ASSERT_NE(tray, nullptr);
  tray->Notify("Соединение восстановлено", "Vantrel VPN снова защищает соединение", false);
  tray->Notify("Соединение потеряно", "Пробуем снова", true);
  ASSERT_TRUE(desktop_->notices().AwaitCount(2));
  EXPECT_EQ(desktop_->notices().Values(),
            (std::vector<Notice>{
                {"Vantrel VPN", "dialog-information", "Соединение восстановлено", "Vantrel VPN снова защищает соединение"},
                {"Vantrel VPN", "dialog-warning", "Соединение потеряно", "Пробуем снова"}}));
}

TEST_F(TrayTest, OneIconAtATimeAndCloseTakesItAway) {
  auto tray = MakeTray(Options());
  ASSERT_NE(tray, nullptr);
  PanelView view = View();
  const std::string imageFolder = view.Text("IconThemePath");

  auto second = NewTray(Options());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "winsys: значок уже создан");
  EXPECT_EQ(view.Text("Status"), "Active");  // the first one is untouched

  const auto start = Clock::now();
  tray->Close();
  EXPECT_LT(Clock::now() - start, 2s);
  std::string failure;
  view.Text("Status", &failure);
  EXPECT_NE(failure, "") << "the icon is still on the bus";
  EXPECT_TRUE(base::IsNotExist(base::ReadFile(imageFolder).error())) << imageFolder;
  tray.reset();

  auto next = MakeTray(Options());
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(View().Text("Status"), "Active");
}

TEST_F(TrayTest, CloseGivesUpOnAStuckIconAfterItsWait) {
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  TrayOptions options = Options();
  options.Items = [&, calls = 0]() mutable {
    menu.asked.Add(std::this_thread::get_id());
    if (++calls > 1) {  // set-up asks once; the opening then hangs
      std::unique_lock lock(gateMu);
      gateCv.wait(lock, [&] { return open; });
    }
    return std::vector<TrayItem>{{"Показать окно", {}}};
  };
  auto tray = MakeTray(std::move(options), {.close_wait = 100ms});
  ASSERT_NE(tray, nullptr);
  View().AnnounceMenu();
  ASSERT_TRUE(menu.asked.AwaitCount(2));

  const auto start = Clock::now();
  tray->Close();
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 2s);

  // The slot is free, but GTK still belongs to the stuck thread.
  auto meanwhile = NewTray(Options(), {.setup_wait = 100ms});
  ASSERT_FALSE(meanwhile.ok());
  EXPECT_EQ(meanwhile.error().text(), "winsys: прежний значок ещё не закрыт");

  {
    std::lock_guard lock(gateMu);
    open = true;
  }
  gateCv.notify_all();
  auto next = MakeTray(Options());
  EXPECT_NE(next, nullptr);
}

// ---- Sessions where no icon can be made ----------------------------------------------------------

struct RefusalCase {
  const char* name;
  Parts parts;
  const char* error;  // a regular expression
};

class TrayRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Runs in a process of its own: makes the session, tries a tray, reports and ends.
[[noreturn]] void TryTrayIn(const Parts& parts) {
  Desktop desktop;
  if (base::Error err = desktop.Start(parts)) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    std::_Exit(2);
  }
  desktop.Enter();
  TrayOptions options;
  options.Tooltip = "Vantrel VPN";
  auto tray = NewTray(std::move(options), {.setup_wait = 2s});
  if (tray.ok()) {
    std::fprintf(stderr, "a tray was made\n");
    std::_Exit(1);
  }
  std::fprintf(stderr, "%s\n", tray.error().text().c_str());
  std::_Exit(0);
}

TEST_P(TrayRefusalTest, SaysWhyNoIconCanBeMade) {
  if (std::string missing = Desktop::Missing(GetParam().parts); !missing.empty()) GTEST_SKIP() << missing;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(TryTrayIn(GetParam().parts), ::testing::ExitedWithCode(0), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, TrayRefusalTest,
    ::testing::Values(
        RefusalCase{"NoSessionBus", {.bus = false, .watcher = false, .panel = false, .display = false},
                    "winsys: нет сеансовой шины D-Bus: "},
        RefusalCase{"NoWatcher", {.watcher = false, .panel = false, .display = false},
                    "winsys: в сеансе нет области уведомлений: .*org.kde.StatusNotifierWatcher"},
        RefusalCase{"NoPanel", {.panel = false, .display = false},
                    "winsys: в сеансе нет области уведомлений: ни одна панель не показывает значки"},
        RefusalCase{"NoDisplay", {.display = false}, "winsys: нет дисплея для значка"}),
    [](const ::testing::TestParamInfo<RefusalCase>& refusal) { return std::string(refusal.param.name); });

}  // namespace
}  // namespace vantrel::winsys
