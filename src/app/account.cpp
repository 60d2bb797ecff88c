// The person's account: sign-in by e-mail and one-time code, sign-out, wiping local data, and the
// periodic refresh of the subscription, seat and free-quota figures.
#include <utility>

#include "api/email.h"
#include "app/app.h"
#include "app/internal.h"
#include "app/messages.h"
#include "base/system.h"
#include "base/text.h"

namespace vantrel::app {
namespace {

constexpr size_t kDeviceNameMaxBytes = 60;

}  // namespace

base::Time parseTime(const std::optional<std::string>& text) {
  if (!text || base::IsBlank(*text)) return {};
  base::Result<base::Time> parsed = base::ParseRFC3339(base::TrimSpace(*text));
  return parsed.ok() ? *parsed : base::Time{};
}

bool isPaidAccess(const api::Entitlement& entitlement) {
  const std::string status = base::ToLowerASCII(base::TrimSpace(entitlement.Status));
  if (status == "paid_active" || status == "grace_period") return true;
  return base::ToLowerASCII(base::TrimSpace(entitlement.AccessPolicy)).starts_with("paid");
}

std::string deviceNameFrom(const base::Result<std::string>& hostName) {
  if (!hostName.ok() || base::IsBlank(*hostName)) return "Windows PC";
  std::string_view name = *hostName;
  if (name.size() > kDeviceNameMaxBytes) {
    // Cut at a character boundary so that the name stays valid UTF-8.
    size_t cut = 0;
    while (cut < name.size()) {
      const size_t next = cut + base::DecodeRune(name, cut).second;
      if (next > kDeviceNameMaxBytes) break;
      cut = next;
    }
    name = name.substr(0, cut);
  }
  return std::string(name) + " (Windows)";
}

std::string deviceName() { return deviceNameFrom(base::HostName()); }

base::Result<api::OTPRequest> App::RequestCode(const base::Context& ctx, std::string_view email) {
  const std::string address = api::NormalizeEmail(email);
  if (address.empty()) return base::Error::New("укажите адрес почты");
  return client_->RequestOTP(ctx, address, store_->State().InstallationID);
}

base::Error App::SignIn(const base::Context& ctx, std::string_view email, std::string_view requestID,
                        std::string_view code) {
  const std::string address = api::NormalizeEmail(email);
  const std::string installationID = store_->State().InstallationID;
  base::Result<api::TokenPair> pair = client_->VerifyOTP(ctx, address, requestID, code, installationID, deviceName());
  if (!pair.ok()) return pair.error();
  // From here on the client holds and has saved the new session.

  std::string deviceID = pair->User.DeviceID;
  if (base::IsBlank(deviceID)) {
    base::Result<api::Device> device = client_->RegisterDevice(ctx, installationID, deviceName());
    if (!device.ok()) return device.error();
    deviceID = device->ID;
  }
  if (base::Error err = store_->Update([&](store::State& saved) {
        saved.DeviceID = deviceID;
        saved.Email = address;
      })) {
    return err;
  }
  {
    std::lock_guard lock(mu_);
    deviceID_ = deviceID;
    email_ = address;
  }
  setStatus(Status::kIdle);
  // The figures are fetched even when the sign-in request itself is over by then.
  startRefresh();
  return {};
}

void App::RefreshAccount(const base::Context& ctx) {
  if (!client_->Authenticated()) return;
  int64_t signOuts = 0;
  {
    std::lock_guard lock(mu_);
    // The account is leaving: there is nothing to refresh.
    if (signingOut_) return;
    signOuts = signOutCount_;
  }
  // Figures that arrive after a sign-out began belong to the account that left; they are dropped.
  auto current = [&] { return signOutCount_ == signOuts; };  // needs mu_

  // Each group of figures keeps its old values when its request fails; one failure does not stop
  // the next request.
  if (base::Result<api::FreeAccessState> quota = client_->FreeAccessState(ctx); quota.ok()) {
    std::lock_guard lock(mu_);
    if (current()) quota_ = std::move(*quota);
  }
  if (base::Result<api::Entitlement> entitlement = client_->Entitlement(ctx); entitlement.ok()) {
    std::lock_guard lock(mu_);
    if (current()) {
      premium_ = isPaidAccess(*entitlement);
      premiumUntil_ = entitlement->ValidUntil;
      limit_ = entitlement->DeviceLimit;
    }
  }
  bool premium = false;
  {
    std::lock_guard lock(mu_);
    premium = premium_ && current();
  }
  if (premium) {
    if (base::Result<api::Seats> seats = client_->AccountSeats(ctx); seats.ok() && seats->AccountSeats > 0) {
      std::lock_guard lock(mu_);
      if (current()) {
        devicesUsed_ = seats->SeatsUsed;
        limit_ = seats->AccountSeats;
      }
    }
  }
  notify();

  // One of the requests may have made the backend reject the session. A sign-out publishes
  // "signed_out" itself, also when it ended while this refresh still ran.
  bool signedOutMeanwhile = false;
  {
    std::lock_guard lock(mu_);
    signedOutMeanwhile = signingOut_ || !current();
  }
  if (!signedOutMeanwhile && !client_->Authenticated()) signedOutWith(std::string(msg::kSessionInvalid));
}

void App::startRefresh() {
  spawn([this](const base::Context& detached) { RefreshAccount(detached); });
}

void App::WatchAccount(const base::Context& ctx) {
  base::Ticker ticker(accountWatchInterval_);
  while (ticker.Wait(ctx) == base::Wake::kTick) {
    if (client_->Authenticated()) RefreshAccount(ctx);
  }
}

void App::SignOut(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    signingOut_ = true;
    ++signOutCount_;
  }
  // A running tunnel is torn down and reported; a reconnection loop stops.
  disconnectWith(ctx, "sign_out", "", "");

  {
    // The backend's answer does not matter: the local sign-out happens either way.
    auto [logoutCtx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), logoutTimeout_);
    (void)client_->Logout(logoutCtx);
    cancel();
  }
  client_->ClearTokens();
  (void)store_->SaveSecret("");
  (void)store_->Update([](store::State& saved) {
    saved.DeviceID.clear();
    saved.Email.clear();
    saved.UnsentBytesUp = 0;  // usage of this account is no longer ours to report
    saved.UnsentBytesDown = 0;
  });
  {
    std::lock_guard lock(mu_);
    deviceID_.clear();
    email_.clear();
    quota_ = {};
    session_ = {};
    backlog_ = {};
    premium_ = false;
    premiumUntil_ = {};
    devicesUsed_ = 0;
  }
  setStatus(Status::kSignedOut);
  {
    std::lock_guard lock(mu_);
    signingOut_ = false;
  }
}

base::Error App::WipeData(const base::Context& ctx) {
  // The wipe returns the mode to the tunnel: a bypass engine left running would go on unseen.
  if (zapret_) {
    if (base::Error err = zapret_->Stop()) return err;
  }
  SignOut(ctx);
  if (beforeWipe_) beforeWipe_();
  return store_->Wipe();
}

void App::signedOutWith(std::string message) {
  (void)store_->SaveSecret("");
  (void)store_->Update([](store::State& saved) {
    saved.DeviceID.clear();
    saved.UnsentBytesUp = 0;
    saved.UnsentBytesDown = 0;
  });
  {
    std::lock_guard lock(mu_);
    deviceID_.clear();
    quota_ = {};
    session_ = {};
    backlog_ = {};
    premium_ = false;
    // The e-mail stays: the screen offers the last address again.
  }
  setStatusDetailed(Status::kSignedOut, std::move(message), "", std::string(code::kUnauthorized));
}

}  // namespace vantrel::app
