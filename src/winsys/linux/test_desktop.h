// A desktop session of a test's own: a private session bus (dbus-daemon) with a notification
// service, Debian's status-notifier watcher, a virtual display (Xvfb) and a runtime folder. The
// test itself is the panel that shows icons (the status-notifier host) and the service that shows
// notices, each on a D-Bus connection of its own, and it reads and drives an icon the way a panel
// does: properties, the D-Bus menu, clicks. The icon may be this process's own (after Enter) or a
// child's (started with Environment()).
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/result.h"
#include "support/recorder.h"

namespace vantrel::winsys::testing {

// How long the session's programs and an icon may take to answer on a busy machine.
inline constexpr std::chrono::seconds kDesktopPatience{10};

// Where AppIndicator serves the client's icon.
inline constexpr char kItemPath[] = "/org/ayatana/NotificationItem/VantrelVPN";
inline constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
inline constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
inline constexpr char kWatcherPath[] = "/StatusNotifierWatcher";

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// A D-Bus connection of the test's own. It records the signals that reach it (after Subscribe) and
// answers method calls with `answer` (the reply's body; none for an error).
class BusPeer {
 public:
  using Answer = std::function<GVariant*(const std::string& member, GVariant* args)>;

  static base::Result<std::unique_ptr<BusPeer>> Connect(const std::string& address, Answer answer = {});
  ~BusPeer();
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;

  std::string UniqueName() const;

  // The call's answer, or none with the failure in `failure` (a test failure when `failure` is null).
  Variant Call(const std::string& destination, const std::string& path, const char* interface, const char* method,
               GVariant* args, const char* replyType, std::string* failure = nullptr);
  Variant Property(const std::string& destination, const std::string& path, const char* interface, const char* name,
                   std::string* failure = nullptr);

  // Signals matching `rule` reach the peer from now on.
  void Subscribe(const std::string& rule);
  void OwnName(const char* name);

  // The members of the signals received.
  vantrel::testing::Recorder<std::string>& signals() { return signals_; }
  // Waits until the signal `member` has come `count` times since the last Clear of signals().
  bool AwaitSignal(const std::string& member, size_t count);

 private:
  BusPeer(GDBusConnection* connection, Answer answer);
  static GDBusMessage* Filter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer);
  GDBusMessage* Receive(GDBusMessage* message);

  GDBusConnection* const connection_;
  const Answer answer_;
  guint filter_ = 0;
  vantrel::testing::Recorder<std::string> signals_;
};

// A notice as the notification service received it.
struct Notice {
  std::string app, icon, title, text;
  bool operator==(const Notice&) const = default;
};

// An icon as the panel sees it: its properties, its menu and the clicks on it.
class IconView {
 public:
  IconView(BusPeer& panel, std::string busName, std::string path = kItemPath);

  // The icon serves its menu: a panel can show all of it.
  bool Ready();
  // A text property: "Title" (the tooltip), "Status", "IconName", "IconThemePath", …
  std::string Text(const char* property, std::string* failure = nullptr);

  struct Entry {
    int id = 0;
    std::string label;  // "" for a separator
  };

  // The menu's entries as the panel reads them.
  std::vector<Entry> Menu();
  // Tells the icon that its menu opens, as a panel does before it shows it.
  void AnnounceMenu();
  // Announces the menu and reads it: what a person sees on opening it.
  std::vector<Entry> OpenMenu();
  void Click(int id);
  // Opens the menu and clicks the entry labelled `label`; false when there is none.
  bool Choose(const std::string& label);
  // A click on the icon itself: "Activate" (left) or "SecondaryActivate" (middle); the failure, if any.
  std::string ClickIcon(const char* method);

 private:
  std::string MenuPath();

  BusPeer& panel_;
  const std::string busName_;
  const std::string path_;
};

std::vector<std::string> Labels(const std::vector<IconView::Entry>& entries);

// Which parts of a desktop session to start.
struct DesktopParts {
  bool bus = true, watcher = true, panel = true, display = true;
  // A private XDG_RUNTIME_DIR, where an icon keeps its image.
  bool runtimeFolder = true;
  // The display's one screen: width x height x depth.
  std::string screen = "640x480x24";
};

// The session's programs end with the Desktop (and with the process). A process whose own GLib
// session connection is on the bus (it made an icon itself) keeps its Desktop to the end: GLib ends
// a process whose session bus goes away.
class Desktop {
 public:
  Desktop() = default;
  // Ends the programs and removes the runtime folder with what is left in it.
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // What this machine lacks for the session, or "".
  static std::string Missing(const DesktopParts& parts = {});

  base::Error Start(const DesktopParts& parts = {});

  // This process joins the session: its bus, its display and its runtime folder.
  void Enter() const;
  // The same for a child: "NAME=value" entries for base::ChildOptions::environment. An empty value
  // stands for a variable that Enter unsets; the session's libraries read it as absent.
  std::vector<std::string> Environment() const;

  BusPeer& panel() { return *panel_; }
  vantrel::testing::Recorder<Notice>& notices() { return notices_; }

  // The private XDG_RUNTIME_DIR; "" without one.
  const std::string& runtimeFolder() const { return runtimeFolder_; }

  // The icons the watcher lists, each as its bus name followed by its object path.
  std::vector<std::string> RegisteredItems();
  // Waits until the watcher lists an icon of the process `owner` that serves its menu, and gives
  // the panel's view of it.
  base::Result<IconView> AwaitIcon(base::ProcessId owner);

 private:
  struct Variable {
    std::string name, value;
  };
  std::vector<Variable> Variables() const;
  // The icon the watcher lists for the process `owner`, served or not.
  std::optional<IconView> IconOf(base::ProcessId owner);

  base::Error MakeRuntimeFolder();
  base::Error StartBus();
  base::Result<std::string> StartBusDaemon(const std::string& config);
  base::Error StartWatcher();
  base::Error StartPanel();
  base::Error StartDisplay();

  std::string runtimeFolder_, busAddress_, display_, screen_;
  std::unique_ptr<base::ChildProcess> busDaemon_, watcher_, displayServer_;
  vantrel::testing::Recorder<Notice> notices_;
  std::unique_ptr<BusPeer> noticeService_, panel_;
};

}  // namespace vantrel::winsys::testing
