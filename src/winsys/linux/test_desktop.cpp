#include "winsys/linux/test_desktop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/files.h"

namespace vantrel::winsys::testing {
namespace {

using namespace std::chrono_literals;
using base::Clock;

constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
constexpr char kBusName[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";

std::string TakeMessage(GError* error) {
  std::string message = error->message;
  g_error_free(error);
  return message;
}

std::string StringIn(GVariant* value) { return g_variant_get_string(value, nullptr); }

// The filter runs on GLib's D-Bus thread. It finds its peer under this lock rather than through
// GLib, so that the lock orders the peer's making before its use there.
std::mutex& PeersMu() {
  static std::mutex mu;
  return mu;
}
std::map<GDBusConnection*, BusPeer*>& Peers() {
  static auto* peers = new std::map<GDBusConnection*, BusPeer*>;
  return *peers;
}

// The desktop's notification service, as far as libnotify uses it.
BusPeer::Answer NoticeService(vantrel::testing::Recorder<Notice>& notices) {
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
  const auto deadline = Clock::now() + kDesktopPatience;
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

}  // namespace

// ---- BusPeer ------------------------------------------------------------------------------------

base::Result<std::unique_ptr<BusPeer>> BusPeer::Connect(const std::string& address, Answer answer) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) return base::Error::New("test bus: " + TakeMessage(error));
  return std::unique_ptr<BusPeer>(new BusPeer(connection, std::move(answer)));
}

BusPeer::BusPeer(GDBusConnection* connection, Answer answer) : connection_(connection), answer_(std::move(answer)) {
  {
    std::lock_guard lock(PeersMu());
    Peers()[connection_] = this;
  }
  filter_ = g_dbus_connection_add_filter(connection_, &BusPeer::Filter, nullptr, nullptr);
}

BusPeer::~BusPeer() {
  {
    std::lock_guard lock(PeersMu());
    Peers().erase(connection_);
  }
  g_dbus_connection_remove_filter(connection_, filter_);
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

std::string BusPeer::UniqueName() const { return g_dbus_connection_get_unique_name(connection_); }

Variant BusPeer::Call(const std::string& destination, const std::string& path, const char* interface,
                      const char* method, GVariant* args, const char* replyType, std::string* failure) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection_, destination.c_str(), path.c_str(), interface, method, args,
                                                G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE,
                                                static_cast<int>(std::chrono::milliseconds(kDesktopPatience).count()),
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

Variant BusPeer::Property(const std::string& destination, const std::string& path, const char* interface,
                          const char* name, std::string* failure) {
  Variant reply = Call(destination, path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", interface, name), "(v)", failure);
  if (!reply) return {};
  Variant boxed(g_variant_get_child_value(reply.get(), 0));
  return Variant(g_variant_get_variant(boxed.get()));
}

void BusPeer::Subscribe(const std::string& rule) {
  Call(kBusName, kBusPath, kBusName, "AddMatch", g_variant_new("(s)", rule.c_str()), "()");
}

void BusPeer::OwnName(const char* name) {
  Call(kBusName, kBusPath, kBusName, "RequestName", g_variant_new("(su)", name, 4u /* do not queue */), "(u)");
}

bool BusPeer::AwaitSignal(const std::string& member, size_t count) {
  const auto deadline = Clock::now() + kDesktopPatience;
  for (size_t seen = signals_.Count(); Clock::now() < deadline; seen = signals_.Count()) {
    auto values = signals_.Values();
    if (static_cast<size_t>(std::count(values.begin(), values.end(), member)) >= count) return true;
    signals_.AwaitCount(seen + 1);
  }
  return false;
}

GDBusMessage* BusPeer::Filter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer) {
  if (!incoming) return message;
  std::lock_guard lock(PeersMu());
  auto peer = Peers().find(connection);
  return peer == Peers().end() ? message : peer->second->Receive(message);
}

GDBusMessage* BusPeer::Receive(GDBusMessage* message) {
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

// ---- IconView -----------------------------------------------------------------------------------

IconView::IconView(BusPeer& panel, std::string busName, std::string path)
    : panel_(panel), busName_(std::move(busName)), path_(std::move(path)) {}

std::string IconView::Text(const char* property, std::string* failure) {
  Variant value = panel_.Property(busName_, path_, kItemInterface, property, failure);
  return value ? StringIn(value.get()) : "";
}

std::vector<IconView::Entry> IconView::Menu() {
  Variant reply = panel_.Call(busName_, MenuPath(), kMenuInterface, "GetLayout",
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

void IconView::AnnounceMenu() {
  panel_.Call(busName_, MenuPath(), kMenuInterface, "AboutToShow", g_variant_new("(i)", 0), "(b)");
}

bool IconView::Ready() {
  std::string failure;
  Variant path = panel_.Property(busName_, path_, kItemInterface, "Menu", &failure);
  return path && panel_.Call(busName_, StringIn(path.get()), kMenuInterface, "GetLayout",
                             g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))",
                             &failure);
}

// The icon answers the announcement once it has rebuilt the menu.
std::vector<IconView::Entry> IconView::OpenMenu() {
  AnnounceMenu();
  return Menu();
}

void IconView::Click(int id) {
  panel_.Call(busName_, MenuPath(), kMenuInterface, "Event",
              g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), "()");
}

bool IconView::Choose(const std::string& label) {
  for (const Entry& entry : OpenMenu()) {
    if (entry.label == label) {
      Click(entry.id);
      return true;
    }
  }
  return false;
}

std::string IconView::ClickIcon(const char* method) {
  std::string failure;
  panel_.Call(busName_, path_, kItemInterface, method, g_variant_new("(ii)", 0, 0), "()", &failure);
  return failure;
}

std::string IconView::MenuPath() {
  Variant path = panel_.Property(busName_, path_, kItemInterface, "Menu");
  return path ? StringIn(path.get()) : "";
}

std::vector<std::string> Labels(const std::vector<IconView::Entry>& entries) {
  std::vector<std::string> labels;
  for (const auto& entry : entries) labels.push_back(entry.label);
  return labels;
}

// ---- Desktop ------------------------------------------------------------------------------------

Desktop::~Desktop() {
  noticeService_.reset();
  panel_.reset();
  displayServer_.reset();
  watcher_.reset();
  busDaemon_.reset();
  // An icon whose process was killed leaves its image behind.
  std::error_code ignored;
  if (!runtimeFolder_.empty()) std::filesystem::remove_all(runtimeFolder_, ignored);
}

std::string Desktop::Missing(const DesktopParts& parts) {
  std::string missing;
  for (auto [needed, program] : {std::pair{parts.bus, "dbus-daemon"}, std::pair{parts.watcher, "status-notifier-watcher"},
                                 std::pair{parts.display, "Xvfb"}}) {
    if (needed && FindProgram(program).empty()) missing += std::string(missing.empty() ? "" : ", ") + program;
  }
  return missing.empty() ? "" : "the tray's session needs " + missing + " (scripts/install-deps installs them)";
}

base::Error Desktop::Start(const DesktopParts& parts) {
  screen_ = parts.screen;
  if (parts.runtimeFolder) {
    if (base::Error err = MakeRuntimeFolder()) return err;
  }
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

std::vector<Desktop::Variable> Desktop::Variables() const {
  std::vector<Variable> variables = {
      {"DBUS_SESSION_BUS_ADDRESS", busAddress_.empty() ? "unix:path=/nonexistent/bus" : busAddress_},
      {"DISPLAY", display_},
      {"WAYLAND_DISPLAY", ""},
      {"GDK_BACKEND", display_.empty() ? "" : "x11"},
      {"NO_AT_BRIDGE", "1"},  // no accessibility bus in this session
  };
  if (!runtimeFolder_.empty()) variables.push_back({"XDG_RUNTIME_DIR", runtimeFolder_});
  return variables;
}

void Desktop::Enter() const {
  for (const Variable& variable : Variables()) {
    if (variable.value.empty()) {
      ::unsetenv(variable.name.c_str());
    } else {
      ::setenv(variable.name.c_str(), variable.value.c_str(), 1);
    }
  }
}

std::vector<std::string> Desktop::Environment() const {
  std::vector<std::string> entries;
  for (const Variable& variable : Variables()) entries.push_back(variable.name + "=" + variable.value);
  return entries;
}

std::vector<std::string> Desktop::RegisteredItems() {
  Variant items = panel_->Property(kWatcherName, kWatcherPath, kWatcherName, "RegisteredStatusNotifierItems");
  std::vector<std::string> registered;
  if (!items) return registered;
  for (size_t i = 0; i < g_variant_n_children(items.get()); ++i) {
    registered.push_back(StringIn(Variant(g_variant_get_child_value(items.get(), i)).get()));
  }
  return registered;
}

base::Result<IconView> Desktop::AwaitIcon(base::ProcessId owner) {
  const auto deadline = Clock::now() + kDesktopPatience;
  for (size_t seen = panel_->signals().Count(); Clock::now() < deadline; seen = panel_->signals().Count()) {
    if (std::optional<IconView> icon = IconOf(owner); icon && icon->Ready()) return *std::move(icon);
    // The watcher announces every icon it takes, and an icon's menu its first layout.
    panel_->signals().AwaitCount(seen + 1);
  }
  return base::Error::New("test session: no icon of process " + std::to_string(owner));
}

std::optional<IconView> Desktop::IconOf(base::ProcessId owner) {
  for (const std::string& item : RegisteredItems()) {
    const size_t slash = item.find('/');
    const std::string busName = item.substr(0, slash);
    std::string failure;
    Variant pid = panel_->Call(kBusName, kBusPath, kBusName, "GetConnectionUnixProcessID",
                               g_variant_new("(s)", busName.c_str()), "(u)", &failure);
    if (!pid) continue;  // gone meanwhile
    guint32 number = 0;
    g_variant_get(pid.get(), "(u)", &number);
    if (number != owner) continue;
    return IconView(*panel_, busName, slash == std::string::npos ? kItemPath : item.substr(slash));
  }
  return std::nullopt;
}

base::Error Desktop::MakeRuntimeFolder() {
  char folder[] = "/tmp/vantrel-desktop-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return base::SysErrorf(errno, "mkdtemp");
  runtimeFolder_ = folder;
  return {};
}

base::Error Desktop::StartBus() {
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
base::Result<std::string> Desktop::StartBusDaemon(const std::string& config) {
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

base::Error Desktop::StartWatcher() {
  auto watcher = base::ChildProcess::Start(FindProgram("status-notifier-watcher"), {},
                                           {.environment = {"DBUS_SESSION_BUS_ADDRESS=" + busAddress_}});
  if (!watcher.ok()) return watcher.error();
  watcher_ = std::move(watcher).value();
  // The watcher says nothing when it is ready, and it serves its object a moment after it took its name.
  std::string failure;
  for (const auto deadline = Clock::now() + kDesktopPatience; Clock::now() < deadline;
       std::this_thread::sleep_for(10ms)) {
    failure.clear();
    if (panel_->Property(kWatcherName, kWatcherPath, kWatcherName, "ProtocolVersion", &failure)) return {};
  }
  return base::Error::New("test session: no watcher: " + failure + " " + watcher_->Output());
}

// The test becomes the panel: a status-notifier host that hears the signals of the icons, their
// menus and the watcher.
base::Error Desktop::StartPanel() {
  panel_->Subscribe(std::string("type='signal',interface='") + kItemInterface + "'");
  panel_->Subscribe(std::string("type='signal',interface='") + kWatcherName + "'");
  panel_->Subscribe(std::string("type='signal',interface='") + kMenuInterface + "'");
  std::string failure;
  panel_->Call(kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierHost",
               g_variant_new("(s)", panel_->UniqueName().c_str()), "()", &failure);
  if (!failure.empty()) return base::Error::New("test session: the panel was not registered: " + failure);
  return {};
}

base::Error Desktop::StartDisplay() {
  auto display = base::ChildProcess::Start(FindProgram("Xvfb"),
                                           {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", screen_});
  if (!display.ok()) return display.error();
  displayServer_ = std::move(display).value();
  auto number = AwaitLine(*displayServer_, [](const std::string& line) {
    return !line.empty() && std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; });
  });
  if (!number.ok()) return number.error();
  display_ = ":" + *number;
  return {};
}

}  // namespace vantrel::winsys::testing
