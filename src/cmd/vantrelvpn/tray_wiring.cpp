/*
 * Turns the states the App publishes into a tooltip, menu rows and balloons. setupTray makes the
 * icon, whose menu is computed from the current state each time it is asked for, and then starts
 * the watcher in the task group. The watcher compares each state it reads with the one before, so
 * a balloon stands for a change and not for a condition. Menu choices only start work in the same
 * group; its outcome returns to the icon as a new state.
 */
#include "cmd/vantrelvpn/tray_wiring.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"

namespace vantrel::cmd {
namespace {

using app::Status;

constexpr char kShowWindow[] = "Показать окно";
constexpr char kConnect[] = "Подключить";
constexpr char kDisconnect[] = "Отключить";
constexpr char kCancel[] = "Отменить";
constexpr char kQuit[] = "Выйти из Vantrel VPN";

// The balloons whose cause is a new error code, in the order they are tried.
struct CodeNotice {
  std::string_view code;
  TrayNotice notice;
};
const CodeNotice kCodeNotices[] = {
    {app::code::kElevationRequired,
     {"Нужны права администратора", "Откройте окно и нажмите «Перезапустить от администратора».", true}},
    {app::code::kTunnelLost, {"Соединение потеряно", "Восстанавливаем защиту…", true}},
    {app::code::kFreeQuotaExhausted,
     {"Бесплатный гигабайт закончился", "Защита выключена. Оформите Premium, чтобы продолжить.", true}},
};
const TrayNotice kSignedOutNotice{"Вход в аккаунт нужен снова", "Защита выключена.", true};
const TrayNotice kRestoredNotice{"Соединение восстановлено", "Трафик снова идёт через защищённый канал.", false};

StateFeed FeedOf(app::App& app) {
  return {[&app] { return app.State(); }, [&app] { return app.Subscribe(); }};
}

// The menu's operations on the App. They run in `tasks`, not on the icon's threads, so that the
// teardown can stop and wait for them before the App goes.
TrayActions ActionsOn(app::App& app, base::TaskGroup& tasks, const TrayWiring& wiring) {
  // `app` and `tasks` are captured by reference, so both must outlive the icon that holds these
  // callbacks; the time limit is copied.
  return {
      .show_window = wiring.show_window,
      .connect =
          [&app, &tasks, limit = wiring.connect_timeout] {
            tasks.Go([&app, limit](const base::Context& tasksCtx) {
              auto [ctx, cancel] = base::WithTimeout(tasksCtx, limit);
              (void)app.Connect(ctx);  // the published state tells how it went
              cancel();
            });
          },
      .disconnect =
          [&app, &tasks] {
            // The disconnect gets a background context, so cancelling the group does not cut it
            // short through its context, and joining the group waits for it.
            tasks.Go([&app](const base::Context&) { app.Disconnect(base::Context::Background(), "tray"); });
          },
      .quit = wiring.quit,
  };
}

}  // namespace

std::string trayTooltip(const app::State& state) {
  switch (state.Status) {
    case Status::kConnected:
      return state.RegionID.empty() ? "Vantrel VPN — защищено" : "Vantrel VPN — защищено · " + state.RegionID;
    case Status::kConnecting:
      return state.Reconnecting ? "Vantrel VPN — восстанавливаем соединение" : "Vantrel VPN — подключение";
    case Status::kSignedOut:
      return "Vantrel VPN — вход не выполнен";
    case Status::kDisconnecting:
      return "Vantrel VPN — отключение";
    case Status::kIdle:
      break;
  }
  return "Vantrel VPN — отключено";
}

std::vector<winsys::TrayItem> trayMenu(const app::State& state, const TrayActions& actions) {
  std::vector<winsys::TrayItem> items = {{kShowWindow, actions.show_window}};
  switch (state.Status) {
    case Status::kSignedOut:
      break;
    case Status::kConnected:
      items.push_back({kDisconnect, actions.disconnect});
      break;
    case Status::kConnecting:
    // Both transitional states offer the same cancel row, and it runs the ordinary disconnect.
    case Status::kDisconnecting:
      items.push_back({kCancel, actions.disconnect});
      break;
    case Status::kIdle:
      items.push_back({kConnect, actions.connect});
      break;
  }
  items.push_back({});
  items.push_back({kQuit, actions.quit});
  return items;
}

bool wasRecovering(const app::State& state) {
  // Any one sign is enough. An idle state with the reconnecting code counts too, although its flag
  // is false.
  return state.Reconnecting || state.ErrorCode == app::code::kTunnelLost ||
         state.ErrorCode == app::code::kReconnecting;
}

std::optional<TrayNotice> trayNotice(const app::State& previous, const app::State& next) {
  const bool codeChanged = next.ErrorCode != previous.ErrorCode;
  // Changes to the message or the traffic figures alone stop here, so they cannot raise a balloon.
  if (next.Status == previous.Status && !codeChanged) return std::nullopt;
  // Codes are tried before the status: a sign-out that arrives with the exhausted quota gets the
  // quota balloon. A code that merely persists while the status changes is not announced again.
  if (codeChanged) {
    for (const CodeNotice& row : kCodeNotices) {
      if (next.ErrorCode == row.code) return row.notice;
    }
  }
  if (next.Status == Status::kSignedOut && previous.Status != Status::kSignedOut) return kSignedOutNotice;
  if (next.Status == Status::kConnected && wasRecovering(previous)) return kRestoredNotice;
  return std::nullopt;
}

void watchStateForTray(const base::Context& ctx, const StateFeed& feed, winsys::Tray& tray) {
  // Subscribed before the first read, so that no change slips in between.
  app::Subscription subscription = feed.subscribe();
  app::State previous = feed.current();
  std::string tooltip = trayTooltip(previous);
  tray.SetTooltip(tooltip);
  // Each wake-up reads the newest state, so two quick changes may be seen as one. A false result
  // ends the loop.
  while (subscription.signal->Wait(ctx)) {
    app::State next = feed.current();
    // The texts are compared, not the states, so a growing traffic counter does not touch the
    // icon.
    if (std::string nextTooltip = trayTooltip(next); nextTooltip != tooltip) {
      tooltip = std::move(nextTooltip);
      tray.SetTooltip(tooltip);
    }
    if (std::optional<TrayNotice> notice = trayNotice(previous, next)) {
      tray.Notify(notice->title, notice->text, notice->warning);
    }
    // Moves on even when nothing was shown; otherwise the next change would be judged against an
    // outdated state.
    previous = std::move(next);
  }
  subscription.cancel();
}

std::unique_ptr<winsys::Tray> setupTray(app::App& app, base::TaskGroup& tasks, TrayWiring wiring) {
  TrayActions actions = ActionsOn(app, tasks, wiring);
  // Only the icon bytes are moved out of `wiring`; its callbacks are copied, because `new_tray` is
  // still called from it below.
  winsys::TrayOptions options{
      .Tooltip = "Vantrel VPN",
      .IconPNG = std::move(wiring.icon_png),
      .OnActivate = wiring.show_window,
      .Items = [&app, actions = std::move(actions)] { return trayMenu(app.State(), actions); },
  };
  base::Result<std::unique_ptr<winsys::Tray>> made = wiring.new_tray(std::move(options));
  if (!made.ok()) {
    base::log::Printf("Vantrel VPN: значок в области уведомлений не создан: %s", {made.error().text()});
    return nullptr;
  }
  std::unique_ptr<winsys::Tray> tray = std::move(made).value();
  // The task refers to the icon itself, not to the local pointer, so returning the pointer leaves
  // the reference valid. The caller must join the group before destroying the icon.
  tasks.Go([feed = FeedOf(app), &icon = *tray](const base::Context& ctx) { watchStateForTray(ctx, feed, icon); });
  return tray;
}

}  // namespace vantrel::cmd
