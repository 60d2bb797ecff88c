// The tray on Linux: a status-notifier icon made with AppIndicator, its GTK menu exported over
// D-Bus, and notices through libnotify.
//
// Every GTK, AppIndicator and libnotify call happens on the icon's own thread, which runs the GLib
// main loop; other threads hand it work through a mailbox. GTK takes only one such thread at a
// time, so a new icon waits for the thread of an earlier one to end.
//
// The panel shows the exported menu without asking us, so the menu is refreshed when the panel
// announces that it opens it (the D-Bus menu's AboutToShow; the panel then reads the new layout).
// When the labels are the ones shown already only the actions are replaced: the panel's item ids
// stay valid for a click that races the refresh.
//
// AppIndicator answers no Activate (a left click in most panels), so a filter on the session bus
// answers it, and the middle click (SecondaryActivate), with OnActivate.
#include "winsys/linux/tray.h"

#include <glib-unix.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/server.h>
#include <libnotify/notify.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.h"

namespace vantrel::winsys {
namespace {

constexpr char kAppName[] = "Vantrel VPN";
constexpr char kIndicatorId[] = "VantrelVPN";  // also the image's name in the icon folder
constexpr char kItemPath[] = "/org/ayatana/NotificationItem/VantrelVPN";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kIconWithoutImage[] = "network-vpn";
constexpr char kActionIndex[] = "vantrel-action-index";

void RunDetached(std::function<void()> fn) {
  if (fn) std::thread(std::move(fn)).detach();
}

int Milliseconds(base::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, INT_MAX));
}

// Text the desktop can take: UTF-8 without NUL.
bool DesktopText(const std::string& text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) == TRUE;
}

std::string TakeMessage(GError* error) {
  g_dbus_error_strip_remote_error(error);
  std::string message = error->message;
  g_error_free(error);
  return message;
}

template <class Handler>
void Connect(gpointer instance, const char* signal, Handler* handler, gpointer data) {
  g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(handler), data, nullptr, GConnectFlags{});
}

class IconThread;
using IconWork = std::function<void(IconThread&)>;

// Work for the icon's thread, from any thread: the thread's loop watches the event descriptor.
class Mailbox {
 public:
  explicit Mailbox(int eventFd) : fd_(eventFd) {}
  ~Mailbox() { ::close(fd_); }
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  int fd() const { return fd_; }

  // Nothing is taken after the last work.
  void Post(IconWork work, bool last = false) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = last;
      queue_.push_back(std::move(work));
    }
    const uint64_t one = 1;
    if (::write(fd_, &one, sizeof one) < 0) {
      // Only a counter overflow fails, and then a wake-up is pending anyway.
    }
  }

  std::deque<IconWork> Take() {
    uint64_t count = 0;
    if (::read(fd_, &count, sizeof count) < 0) {
      // Nothing pending: a wake-up that an earlier Take consumed.
    }
    std::lock_guard lock(mu_);
    return std::exchange(queue_, {});
  }

 private:
  const int fd_;
  std::mutex mu_;
  std::deque<IconWork> queue_;
  bool closed_ = false;
};

// What a Tray and its icon's thread share; the thread keeps it as long as it runs.
class TrayShared {
 public:
  TrayShared(TrayOptions trayOptions, const TrayTimings& trayTimings, int eventFd)
      : options(std::move(trayOptions)), timings(trayTimings), mailbox(eventFd) {}

  const TrayOptions options;
  const TrayTimings timings;
  Mailbox mailbox;

  // The outcome of set-up; only the first report counts.
  void ReportSetUp(base::Error err) {
    {
      std::lock_guard lock(mu_);
      if (setUp_) return;
      setUp_ = std::move(err);
    }
    cv_.notify_all();
  }
  base::Error AwaitSetUp() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return setUp_.has_value(); });
    return *setUp_;
  }

  void MarkStopped() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  void AwaitStopped(base::Duration limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [this] { return stopped_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Error> setUp_;
  bool stopped_ = false;
};

// GTK's turn: the one icon thread that may use it.
class GtkTurn {
 public:
  // False when the turn is not free within `limit`.
  bool Take(base::Duration limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [this] { return !taken_; })) return false;
    taken_ = true;
    return true;
  }
  void Give() {
    std::lock_guard lock(mu_);
    taken_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool taken_ = false;
};

// The process's one tray, and the turn of the thread that may use GTK. Never destroyed: the bus
// filter may run on GLib's thread while the process exits.
class Registry {
 public:
  static Registry& Get() {
    static Registry* const registry = new Registry;
    return *registry;
  }

  bool Take(std::shared_ptr<TrayShared> tray) {
    std::lock_guard lock(mu_);
    if (current_) return false;
    current_ = std::move(tray);
    return true;
  }
  // Frees the slot when `tray` still holds it.
  void Release(const TrayShared* tray) {
    std::lock_guard lock(mu_);
    if (current_.get() == tray) current_.reset();
  }
  // Starts the current tray's OnActivate; false when there is none to start.
  bool StartActivation() {
    std::function<void()> onActivate;
    {
      std::lock_guard lock(mu_);
      if (current_) onActivate = current_->options.OnActivate;
    }
    if (!onActivate) return false;
    RunDetached(std::move(onActivate));
    return true;
  }

  GtkTurn gtkTurn;

 private:
  std::mutex mu_;
  std::shared_ptr<TrayShared> current_;
};

// Runs on GLib's D-Bus thread for every message of the session connection. Passes every message
// on except an Activate call that it answered itself.
GDBusMessage* AnswerActivation(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_path(message), kItemPath) != 0 ||
      g_strcmp0(g_dbus_message_get_interface(message), kItemInterface) != 0) {
    return message;
  }
  const std::string member = g_dbus_message_get_member(message);
  if (member == "SecondaryActivate" || member == "XAyatanaSecondaryActivate") {
    Registry::Get().StartActivation();
    return message;  // AppIndicator answers these itself
  }
  if (member != "Activate" || !Registry::Get().StartActivation()) return message;
  GDBusMessage* reply = g_dbus_message_new_method_reply(message);
  g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(reply);
  g_object_unref(message);
  return nullptr;
}

// The icon's image in a private folder for the panel to read; "" when there is none.
std::string WriteIconImage(const std::string& png) {
  if (png.empty()) return {};
  std::string dir = base::JoinPath(g_get_user_runtime_dir(), "vantrel-tray-XXXXXX");
  if (::mkdtemp(dir.data()) == nullptr) return {};
  if (base::WriteFileAtomic(base::JoinPath(dir, std::string(kIndicatorId) + ".png"), png, 0600)) {
    ::rmdir(dir.c_str());
    return {};
  }
  return dir;
}

void RemoveIconImage(const std::string& dir) {
  if (dir.empty()) return;
  (void)base::RemoveFile(base::JoinPath(dir, std::string(kIndicatorId) + ".png"));
  ::rmdir(dir.c_str());
}

// Everything of the icon that lives on its thread; made, used and destroyed there only.
class IconThread {
 public:
  explicit IconThread(TrayShared& shared) : shared_(shared), tooltip_(shared.options.Tooltip) {}
  ~IconThread();
  IconThread(const IconThread&) = delete;
  IconThread& operator=(const IconThread&) = delete;

  // Everything up to asking the panel to take the icon; its answer comes in the loop.
  base::Error SetUp();
  // The loop, until Quit or a failed set-up.
  void Run() { g_main_loop_run(loop_); }

  void SetTooltip(const std::string& text);
  void ShowNotice(const std::string& title, const std::string& text, bool warning);
  void Quit() { g_main_loop_quit(loop_); }

 private:
  base::Error FindPanel();
  void CreateIndicator();
  void WatchMenuOpening();
  void RefreshMenu();
  void ReplaceMenuItems();
  void SettleWhenReady();
  void SettleSetUp(base::Error err);

  static gboolean OnMail(gint fd, GIOCondition condition, gpointer self);
  static void OnConnectionChanged(AppIndicator* indicator, gboolean connected, gpointer self);
  static void OnMenuServed(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar* interface,
                           const gchar* signal, GVariant* args, gpointer self);
  static gboolean OnSetUpTimeout(gpointer self);
  static gboolean OnMenuAboutToShow(DbusmenuMenuitem* root, gpointer self);
  static void OnItemActivated(GtkMenuItem* item, gpointer self);

  TrayShared& shared_;
  std::string tooltip_;
  // The default context's loop; gtk_main would also release GDK's thread lock, which no one took.
  GMainLoop* const loop_ = g_main_loop_new(nullptr, FALSE);
  GDBusConnection* bus_ = nullptr;
  guint mailSource_ = 0;
  guint setUpTimer_ = 0;
  guint menuSignal_ = 0;
  guint filter_ = 0;
  std::string iconDir_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<std::string> labels_;                // the menu's items as shown ("" a separator)
  std::vector<std::function<void()>> actions_;     // by position in labels_
  bool notices_ = false;
  bool registered_ = false;  // the watcher took the icon
  bool menuServed_ = false;  // the menu's object is on the bus
  bool settled_ = false;
};

IconThread::~IconThread() {
  if (mailSource_ != 0) g_source_remove(mailSource_);
  if (setUpTimer_ != 0) g_source_remove(setUpTimer_);
  if (menuSignal_ != 0) g_dbus_connection_signal_unsubscribe(bus_, menuSignal_);
  if (filter_ != 0) g_dbus_connection_remove_filter(bus_, filter_);
  if (indicator_ != nullptr) g_object_unref(indicator_);  // takes the icon off the bus
  if (menu_ != nullptr) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  if (notices_) notify_uninit();
  RemoveIconImage(iconDir_);
  if (bus_ != nullptr) g_object_unref(bus_);
  g_main_loop_unref(loop_);
}

base::Error IconThread::SetUp() {
  if (base::Error err = FindPanel()) return err;
  if (gtk_init_check(nullptr, nullptr) == FALSE) return base::Error::New("winsys: нет дисплея для значка");
  mailSource_ = g_unix_fd_add(shared_.mailbox.fd(), G_IO_IN, &IconThread::OnMail, this);
  // The menu goes on the bus a moment after the icon; its first LayoutUpdated says it is there.
  menuSignal_ = g_dbus_connection_signal_subscribe(bus_, g_dbus_connection_get_unique_name(bus_), kMenuInterface,
                                                   "LayoutUpdated", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                   &IconThread::OnMenuServed, this, nullptr);
  iconDir_ = WriteIconImage(shared_.options.IconPNG);
  CreateIndicator();
  notices_ = notify_init(kAppName) == TRUE;
  filter_ = g_dbus_connection_add_filter(bus_, &AnswerActivation, nullptr, nullptr);
  const auto setUpWait = static_cast<guint>(Milliseconds(shared_.timings.setup_wait));
  setUpTimer_ = g_timeout_add(setUpWait, &IconThread::OnSetUpTimeout, this);
  return {};
}

// The session bus, and on it a watcher with a panel (a status-notifier host) that shows icons.
base::Error IconThread::FindPanel() {
  GError* error = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus_ == nullptr) return base::Error::Errorf("winsys: нет сеансовой шины D-Bus: %s", {TakeMessage(error)});
  g_dbus_connection_set_exit_on_close(bus_, FALSE);  // a restarting desktop bus must not end the client
  GVariant* answer = g_dbus_connection_call_sync(
      bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, Milliseconds(shared_.timings.setup_wait), nullptr, &error);
  if (answer == nullptr) {
    return base::Error::Errorf("winsys: в сеансе нет области уведомлений: %s", {TakeMessage(error)});
  }
  GVariant* registered = nullptr;
  g_variant_get(answer, "(v)", &registered);
  const bool hostRegistered =
      g_variant_is_of_type(registered, G_VARIANT_TYPE("b")) && g_variant_get_boolean(registered);
  g_variant_unref(registered);
  g_variant_unref(answer);
  if (!hostRegistered) {
    return base::Error::New("winsys: в сеансе нет области уведомлений: ни одна панель не показывает значки");
  }
  return {};
}

void IconThread::CreateIndicator() {
  const bool hasImage = !iconDir_.empty();
  indicator_ = app_indicator_new(kIndicatorId, hasImage ? kIndicatorId : kIconWithoutImage,
                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (hasImage) app_indicator_set_icon_theme_path(indicator_, iconDir_.c_str());
  if (DesktopText(tooltip_)) app_indicator_set_title(indicator_, tooltip_.c_str());
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  RefreshMenu();
  app_indicator_set_menu(indicator_, reinterpret_cast<GtkMenu*>(menu_));
  WatchMenuOpening();
  Connect(indicator_, "connection-changed", &IconThread::OnConnectionChanged, this);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

void IconThread::WatchMenuOpening() {
  DbusmenuServer* server = nullptr;
  g_object_get(indicator_, "dbus-menu-server", &server, nullptr);
  if (server == nullptr) return;
  DbusmenuMenuitem* root = nullptr;
  g_object_get(server, DBUSMENU_SERVER_PROP_ROOT_NODE, &root, nullptr);
  if (root != nullptr) {
    Connect(root, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW, &IconThread::OnMenuAboutToShow, this);
    g_object_unref(root);
  }
  g_object_unref(server);
}

void IconThread::RefreshMenu() {
  std::vector<TrayItem> items;
  if (shared_.options.Items) items = shared_.options.Items();
  std::erase_if(items, [](const TrayItem& item) { return !DesktopText(item.Label); });
  std::vector<std::string> labels;
  actions_.clear();
  for (TrayItem& item : items) {
    labels.push_back(item.Label);
    actions_.push_back(std::move(item.OnRun));
  }
  if (labels == labels_) return;
  labels_ = std::move(labels);
  ReplaceMenuItems();
}

void IconThread::ReplaceMenuItems() {
  GList* old = gtk_container_get_children(reinterpret_cast<GtkContainer*>(menu_));
  for (GList* child = old; child != nullptr; child = child->next) {
    gtk_widget_destroy(static_cast<GtkWidget*>(child->data));
  }
  g_list_free(old);
  for (size_t i = 0; i < labels_.size(); ++i) {
    GtkWidget* widget = nullptr;
    if (labels_[i].empty()) {
      widget = gtk_separator_menu_item_new();
    } else {
      widget = gtk_menu_item_new_with_label(labels_[i].c_str());
      g_object_set_data(reinterpret_cast<GObject*>(widget), kActionIndex, reinterpret_cast<gpointer>(i));
      Connect(widget, "activate", &IconThread::OnItemActivated, this);
    }
    gtk_widget_show(widget);
    gtk_menu_shell_append(reinterpret_cast<GtkMenuShell*>(menu_), widget);
  }
}

void IconThread::SetTooltip(const std::string& text) {
  if (!DesktopText(text)) return;
  tooltip_ = text;
  app_indicator_set_title(indicator_, tooltip_.c_str());
}

void IconThread::ShowNotice(const std::string& title, const std::string& text, bool warning) {
  if (!notices_ || !DesktopText(title) || !DesktopText(text)) return;
  NotifyNotification* notice =
      notify_notification_new(title.c_str(), text.c_str(), warning ? "dialog-warning" : "dialog-information");
  notify_notification_show(notice, nullptr);  // with no notification service the notice is lost, like a balloon
  g_object_unref(notice);
}

void IconThread::SettleWhenReady() {
  if (registered_ && menuServed_) SettleSetUp({});
}

void IconThread::SettleSetUp(base::Error err) {
  if (settled_) return;
  settled_ = true;
  if (setUpTimer_ != 0) {
    g_source_remove(setUpTimer_);
    setUpTimer_ = 0;
  }
  if (menuSignal_ != 0) {
    g_dbus_connection_signal_unsubscribe(bus_, menuSignal_);
    menuSignal_ = 0;
  }
  if (err) Quit();
  shared_.ReportSetUp(std::move(err));
}

gboolean IconThread::OnMail(gint, GIOCondition, gpointer self) {
  auto* icon = static_cast<IconThread*>(self);
  for (IconWork& work : icon->shared_.mailbox.Take()) work(*icon);
  return G_SOURCE_CONTINUE;
}

void IconThread::OnConnectionChanged(AppIndicator*, gboolean connected, gpointer self) {
  if (connected == FALSE) return;
  auto* icon = static_cast<IconThread*>(self);
  icon->registered_ = true;
  icon->SettleWhenReady();
}

void IconThread::OnMenuServed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                              gpointer self) {
  auto* icon = static_cast<IconThread*>(self);
  icon->menuServed_ = true;
  icon->SettleWhenReady();
}

gboolean IconThread::OnSetUpTimeout(gpointer self) {
  auto* icon = static_cast<IconThread*>(self);
  icon->setUpTimer_ = 0;
  icon->SettleSetUp(base::Error::New("winsys: область уведомлений не приняла значок"));
  return G_SOURCE_REMOVE;
}

gboolean IconThread::OnMenuAboutToShow(DbusmenuMenuitem*, gpointer self) {
  static_cast<IconThread*>(self)->RefreshMenu();
  return FALSE;
}

void IconThread::OnItemActivated(GtkMenuItem* item, gpointer self) {
  auto* icon = static_cast<IconThread*>(self);
  const auto index = reinterpret_cast<uintptr_t>(g_object_get_data(reinterpret_cast<GObject*>(item), kActionIndex));
  if (index < icon->actions_.size()) RunDetached(icon->actions_[index]);
}

// The icon's thread: waits for its turn with GTK, sets the icon up, runs the loop, tears down.
void RunIcon(const std::shared_ptr<TrayShared>& shared) {
  GtkTurn& turn = Registry::Get().gtkTurn;
  if (!turn.Take(shared->timings.setup_wait)) {
    shared->ReportSetUp(base::Error::New("winsys: прежний значок ещё не закрыт"));
    shared->MarkStopped();
    return;
  }
  {
    IconThread icon(*shared);
    if (base::Error err = icon.SetUp()) {
      shared->ReportSetUp(std::move(err));
    } else {
      icon.Run();
    }
  }
  shared->MarkStopped();
  turn.Give();
}

class LinuxTray final : public Tray {
 public:
  explicit LinuxTray(std::shared_ptr<TrayShared> shared) : shared_(std::move(shared)) {}
  ~LinuxTray() override { Close(); }
  LinuxTray(const LinuxTray&) = delete;
  LinuxTray& operator=(const LinuxTray&) = delete;

  void SetTooltip(std::string text) override {
    shared_->mailbox.Post([text = std::move(text)](IconThread& icon) { icon.SetTooltip(text); });
  }

  void Notify(std::string title, std::string text, bool warning) override {
    shared_->mailbox.Post([title = std::move(title), text = std::move(text), warning](IconThread& icon) {
      icon.ShowNotice(title, text, warning);
    });
  }

  void Close() override {
    shared_->mailbox.Post([](IconThread& icon) { icon.Quit(); }, /*last=*/true);
    shared_->AwaitStopped(shared_->timings.close_wait);
    Registry::Get().Release(shared_.get());
  }

 private:
  std::shared_ptr<TrayShared> shared_;
};

}  // namespace

base::Result<std::unique_ptr<Tray>> NewTray(TrayOptions options, const TrayTimings& timings) {
  const int eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (eventFd < 0) return base::SysErrorf(errno, "winsys: eventfd");
  auto shared = std::make_shared<TrayShared>(std::move(options), timings, eventFd);
  if (!Registry::Get().Take(shared)) return base::Error::New("winsys: значок уже создан");
  std::thread([shared] { RunIcon(shared); }).detach();
  if (base::Error err = shared->AwaitSetUp()) {
    Registry::Get().Release(shared.get());
    return err;
  }
  return std::unique_ptr<Tray>(std::make_unique<LinuxTray>(std::move(shared)));
}

base::Result<std::unique_ptr<Tray>> NewTray(TrayOptions options) { return NewTray(std::move(options), TrayTimings{}); }

}  // namespace vantrel::winsys
