// The account's devices, the region list, and the registration of this installation as a device.
#include <utility>

#include "app/app.h"
#include "app/internal.h"
#include "base/text.h"

namespace vantrel::app {

// The request goes out before mu_ is taken, and the lock then covers only the copy of deviceID_,
// so a slow backend does not block other users of the mutex.
base::Result<std::vector<DeviceView>> App::Devices(const base::Context& ctx) {
  base::Result<std::vector<api::ActiveDevice>> devices = client_->Devices(ctx);
  if (!devices.ok()) return devices.error();
  std::string own;
  {
    std::lock_guard lock(mu_);
    own = deviceID_;
  }
  std::vector<DeviceView> views;
  views.reserve(devices->size());
  for (const api::ActiveDevice& device : *devices) {
    // The emptiness check matters because own is empty until a device is registered, and a row
    // with an empty ID would otherwise count as this installation.
    views.push_back(DeviceView{
        .ID = device.ID,
        .Name = std::string(base::TrimSpace(device.Name)),
        .Platform = std::string(base::TrimSpace(device.Platform)),
        .AppVersion = std::string(base::TrimSpace(device.AppVersion)),
        .LastSeenAt = device.LastSeenAt,
        .Current = !device.ID.empty() && device.ID == own,
    });
  }
  return views;
}

// The trimmed ID serves both the comparison and the request, so "  dev-1\t" is still recognised as
// dev-1 and refused before any network call.
base::Error App::RevokeDevice(const base::Context& ctx, std::string_view deviceID) {
  const std::string id(base::TrimSpace(deviceID));
  if (id.empty()) return base::Error::New("не задано устройство");
  {
    std::lock_guard lock(mu_);
    if (id == deviceID_) return base::Error::New("это устройство. Чтобы освободить его место, выйдите из аккаунта");
  }
  if (base::Error err = client_->RevokeDevice(ctx, id)) return err;
  // The seat figures changed; they are fetched even when the request itself is over by then.
  startRefresh();
  return {};
}

base::Result<std::vector<api::Region>> App::Regions(const base::Context& ctx) { return client_->Regions(ctx); }

// A stored ID is returned without a request. The new one is saved before deviceID_ is set, so
// after a failed save the next call registers again.
base::Result<std::string> App::ensureDevice(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!base::IsBlank(deviceID_)) return deviceID_;
  }
  base::Result<api::Device> device = client_->RegisterDevice(ctx, store_->State().InstallationID, deviceName());
  if (!device.ok()) return device.error();
  if (base::Error err = store_->Update([&](store::State& saved) { saved.DeviceID = device->ID; })) return err;
  std::lock_guard lock(mu_);
  deviceID_ = device->ID;
  return deviceID_;
}

}  // namespace vantrel::app
