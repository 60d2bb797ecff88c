// The tray icon's wiring: its tooltip, menu and notices mirror the published state, and its menu
// runs the core's operations. The rules (trayTooltip, trayMenu, trayNotice) know nothing of the
// App; watchStateForTray and setupTray bring them to a live icon.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/listeners.h"
#include "app/state.h"
#include "base/context.h"
#include "base/result.h"
#include "base/tasks.h"
#include "winsys/winsys.h"

namespace vantrel::cmd {

// The time limit of a connection started from the tray.
inline constexpr base::Duration kTrayConnectTimeout = std::chrono::seconds(90);

// What the menu's items do.
struct TrayActions {
  std::function<void()> show_window;
  std::function<void()> connect;
  std::function<void()> disconnect;  // also cancels an attempt under way
  std::function<void()> quit;
};

// A balloon of the tray icon.
struct TrayNotice {
  std::string title;
  std::string text;
  bool warning = false;  // the warning icon, else the information icon

  bool operator==(const TrayNotice&) const = default;
};

std::string trayTooltip(const app::State& state);
// The menu for `state`; separators are items without label and action.
std::vector<winsys::TrayItem> trayMenu(const app::State& state, const TrayActions& actions);
// `state` belongs to a connection that was lost and is being brought back.
bool wasRecovering(const app::State& state);
// The balloon for the change from `previous` to `next`, if it deserves one.
std::optional<TrayNotice> trayNotice(const app::State& previous, const app::State& next);

// The published state as the tray reads it.
struct StateFeed {
  std::function<app::State()> current;
  std::function<app::Subscription()> subscribe;
};

// Keeps the icon's tooltip and balloons in step with the feed until its subscription is closed or
// `ctx` ends; then unsubscribes. Balloons come from the States read: a change folded into a later
// one by the subscription gets none of its own.
void watchStateForTray(const base::Context& ctx, const StateFeed& feed, winsys::Tray& tray);

using NewTrayFunc = std::function<base::Result<std::unique_ptr<winsys::Tray>>(winsys::TrayOptions)>;

// What start-up gives the tray.
struct TrayWiring {
  std::string icon_png;               // empty: the system's standard icon
  std::function<void()> show_window;  // the icon's activation and "Показать окно"; must not block
  std::function<void()> quit;         // "Выйти из Vantrel VPN"; must not block
  base::Duration connect_timeout = kTrayConnectTimeout;
  // Makes the icon; tests give their own.
  NewTrayFunc new_tray = [](winsys::TrayOptions options) { return winsys::NewTray(std::move(options)); };
};

// The tray icon over `app`, or none (logged) when the desktop has no place for one. The state
// watcher and the App operations the menu starts run in `tasks`, so that the caller can stop them:
// cancel the group (and join it) before the icon is closed and the App goes.
std::unique_ptr<winsys::Tray> setupTray(app::App& app, base::TaskGroup& tasks, TrayWiring wiring);

}  // namespace vantrel::cmd
