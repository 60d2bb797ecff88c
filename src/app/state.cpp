// The published snapshot, computed afresh from App's fields, the store and the engine.
#include <array>
#include <chrono>
#include <utility>

#include "app/app.h"
#include "app/state.h"

namespace vantrel::app {
namespace {

// Indexed by the numeric value of Status, so the order must match the enumerators: kConnected is 3
// and finds "connected". A new status needs a name at the same position.
constexpr std::array<std::string_view, 5> kStatusNames = {"signed_out", "idle", "connecting", "connected",
                                                           "disconnecting"};

}  // namespace

// A value outside the table makes at() throw std::out_of_range instead of reading past the end.
std::string_view StatusName(Status status) { return kStatusNames.at(static_cast<size_t>(status)); }

// The match is exact and case-sensitive: "idle" is found at index 1 and gives kIdle, "Idle" gives
// nothing.
std::optional<Status> ParseStatus(std::string_view name) {
  for (size_t i = 0; i < kStatusNames.size(); ++i) {
    if (kStatusNames[i] == name) return static_cast<Status>(i);
  }
  return std::nullopt;
}

app::State App::State() const {
  // Everything that takes another component's lock is read before mu_.
  const store::State saved = store_->State();
  // Each component is asked in turn under its own lock, so the values may be a moment apart from
  // each other.
  const base::Duration uptime = engine_->Uptime();
  const std::string host = client_->ActiveHost();
  const bool signedIn = client_->Authenticated();
  // Someone may change the entry outside the client: it is read back every time.
  const bool autostart = autostartGet_ && autostartGet_();

  app::State out;
  std::lock_guard lock(mu_);
  // The client may have lost its session before the core has noticed.
  out.Status = signedIn ? status_ : Status::kSignedOut;
  out.Email = email_;
  out.Premium = premium_;
  out.RegionID = regionID_;
  out.Level = level_.Level;
  out.Transport = level_.Transport;
  // The cast cuts towards zero: 2900 ms is published as 2.
  out.UptimeSecs = std::chrono::duration_cast<std::chrono::seconds>(uptime).count();
  out.SessionUp = session_.Up;
  out.SessionDown = session_.Down;
  out.QuotaTotal = quota_.BaseQuotaBytes + quota_.BonusQuotaBytes;
  out.QuotaUsed = quota_.UsedBytes;
  out.QuotaLeft = quota_.RemainingBytes;
  out.Message = message_;
  out.Details = details_;
  out.ErrorCode = errCode_;
  out.AutoRegion = saved.AutoRegion;
  out.APIHost = host;
  out.Elevated = elevated_;
  out.ForeignProfile = foreignProfile_;
  out.AppVersion = version_;
  out.DeviceLimit = limit_;
  out.DevicesUsed = devicesUsed_;
  out.AccessStatus = quota_.AccessStatus;
  out.TransportChoice = saved.Transport;
  out.Reconnecting = reconnectAttempt_ > 0;
  out.BlockOnDrop = saved.BlockTrafficOnDrop();
  out.Notice = notice_;
  out.NoticeLevel = noticeLevel_;
  out.UpdateRequired = updateRequired_;
  // The person dismissed the hint for this or a newer build.
  const bool hintDismissed = saved.SeenUpdateVersionCode > 0 && saved.SeenUpdateVersionCode >= latestVersionCode_;
  out.UpdateAvailable = updateAvailable_ && !hintDismissed;
  out.UpdateURL = updateURL_;
  out.Autostart = autostart;
  out.SpeedUp = speed_.Up;
  out.SpeedDown = speed_.Down;
  out.Mode = saved.Mode;
  // A date received for an account that is not premium stays unpublished.
  if (premium_ && !premiumUntil_.IsZero()) out.PremiumUntil = premiumUntil_.FormatRFC3339();
  return out;
}

// The two parts are read one after the other, so the bypass part may be slightly newer than the
// rest.
app::State App::StateWithZapret() const {
  app::State out = State();
  out.Zapret = zapretState();
  return out;
}

ZapretState App::zapretState() const {
  if (!zapret_) return {};
  // The store and the controller are asked before mu_ is taken, the same order as in State().
  const BypassStatus status = zapret_->Status(store_->State().ZapretStrategy);
  ZapretState out;
  out.Available = !status.Installed.empty();
  out.Running = status.Running;
  out.Version = status.Installed;
  out.Latest = status.Latest;
  out.UpdateAvailable = status.UpdateAvailable;
  out.InstallAvailable = status.InstallAvailable;
  out.Strategy = status.Strategy;
  // This sets the optional even when the list is empty, which is what turns null into [] in the
  // JSON.
  out.Strategies = status.Strategies;
  out.Notes = status.Notes;
  std::lock_guard lock(mu_);
  // The progress of an update is kept by App and not by the controller, hence the lock for these
  // two fields.
  out.Updating = zapretUpdating_;
  out.UpdateProgress = zapretProgress_;
  return out;
}

}  // namespace vantrel::app
