// The seam between the client and the operating system: one interface for start-up, the window
// wiring and the application core, implemented for Linux (linux/) and for Windows (windows/).
// The rules both share live in common/. Nothing above this layer asks which system it runs on.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/result.h"

namespace vantrel::winsys {

// ---- One instance per user session ------------------------------------------------------------

struct InstanceLock {
  // This is the first running instance; a later start hands over to it and exits.
  bool first = true;
  // Gives the instance up (also at process end); may be called more than once.
  std::function<void()> release = [] {};
};

// Takes the instance named `name` ("VantrelVPN.Client") for this user session. The first instance
// gets `showWindow` called, on a thread of its own, whenever a later start asks it to show its
// window. Any failure to take it makes this start a second one.
InstanceLock SingleInstance(std::string_view name, std::function<void()> showWindow);
// A later start asks the first one to show its window; no wait, no answer.
void AskRunningInstanceToShowWindow(std::string_view name);

// ---- Rights, identity, host -------------------------------------------------------------------

// This process may change the system's networking (administrator, root or the network-admin
// capability).
bool Elevated();
// The identity of the person running this process, passed to an elevated relaunch so that it can
// tell whose settings it should use (the account SID on Windows, the numeric user ID here).
base::Result<std::string> CurrentUserSID();
// Starts this program again with the system's privilege prompt, with the current arguments less
// "-background" and any earlier "-elevated-from", plus "-elevated-from <identity>".
base::Error RelaunchElevated();
// The relaunch failed because the person declined the prompt or was not allowed.
bool IsElevationDeclined(const base::Error& err);
bool HostIsARM64();
// Restricts where libraries are loaded from; an error is for the log only.
base::Error HardenDLLSearch();

// ---- Autostart --------------------------------------------------------------------------------

// The per-user entry that starts the client with "-background" at sign-in exists and is not blank.
bool AutostartEnabled();
base::Error SetAutostart(bool on);

// ---- Network and proxy ------------------------------------------------------------------------

// Calls `changed` on a thread of its own after every change of the system's addresses or routes
// (one call per batch of changes), until `ctx` ends; returns at once. No call comes after the
// context has ended.
void WatchNetworkChanges(const base::Context& ctx, std::function<void()> changed);
// A working network other than the client's own adapter `ownAdapter` is present; true when the
// system cannot be asked.
bool HasUnderlyingNetwork(std::string_view ownAdapter);
// The proxy decision for every outgoing request of the backend client: the standard proxy
// variables first, then the system's proxy setting, else direct.
base::http::ProxyFunc SystemProxy();

// ---- Shell ------------------------------------------------------------------------------------

// Opens an https address in the default browser or an existing folder in the file manager;
// anything else is refused (targets come from outside).
base::Error OpenExternal(std::string_view target);
// A modal error message for the person: a dialog when a desktop is there, else standard error.
void ShowError(std::string_view title, std::string_view text);
// The installed web view runtime's version; empty when there is none.
std::string WebViewVersion();

// ---- Tray -------------------------------------------------------------------------------------

struct TrayItem {
  std::string Label;  // empty: a separator
  std::function<void()> OnRun{};
};

struct TrayOptions {
  std::string Tooltip;
  std::string IconPNG;                            // the icon as a PNG file
  std::function<void()> OnActivate{};             // a left click
  std::function<std::vector<TrayItem>()> Items{};  // asked for each time the menu opens
};

// The notification-area icon. Callbacks run on threads of their own, never on the icon's.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual void SetTooltip(std::string text) = 0;
  // A notice with the information icon, or the warning icon.
  virtual void Notify(std::string title, std::string text, bool warning) = 0;
  // Removes the icon; waits at most 2 s for the icon's thread.
  virtual void Close() = 0;
};

// The icon, or an error when none can be made (one exists already, or the desktop has no place
// for it): start-up then shows the window instead.
base::Result<std::unique_ptr<Tray>> NewTray(TrayOptions options);

}  // namespace vantrel::winsys
