// The application core as the control server sees it: every operation a route calls, and nothing
// else. App implements it through an adapter made at start-up; tests give a small fake.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "app/app.h"
#include "app/state.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace vantrel::ui {

class Core {
 public:
  virtual ~Core() = default;

  // --- Publication
  // The published record with its bypass part filled in.
  virtual app::State StateWithZapret() = 0;
  // A listener whose signal fires after every change; the server cancels it when its stream ends.
  virtual app::Subscription Subscribe() = 0;
  // The person's words for an error, as the error answers carry them.
  virtual std::string HumanError(const base::Error& err) = 0;

  // --- Account and devices
  virtual base::Result<api::OTPRequest> RequestCode(const base::Context& ctx, std::string_view email) = 0;
  virtual base::Error SignIn(const base::Context& ctx, std::string_view email, std::string_view requestID,
                             std::string_view code) = 0;
  virtual void SignOut(const base::Context& ctx) = 0;
  virtual base::Error WipeData(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<app::DeviceView>> Devices(const base::Context& ctx) = 0;
  virtual base::Error RevokeDevice(const base::Context& ctx, std::string_view deviceID) = 0;
  virtual base::Result<std::vector<api::Region>> Regions(const base::Context& ctx) = 0;

  // --- Connection
  virtual base::Error Connect(const base::Context& ctx) = 0;
  virtual void Disconnect(const base::Context& ctx, std::string_view reason) = 0;

  // --- Preferences
  virtual base::Error SetRegion(std::string_view regionID) = 0;
  virtual base::Error SetTransport(std::string_view transport) = 0;
  virtual base::Error SetBlockOnDrop(bool on) = 0;
  virtual base::Error SetAutostart(bool on) = 0;

  // --- Service policy and links
  virtual base::Error DismissUpdateHint() = 0;
  virtual base::Error OpenLink(std::string_view name) = 0;

  // --- Mode and bypass
  virtual base::Error SetMode(const base::Context& ctx, std::string_view mode) = 0;
  virtual base::Error StartZapret(const base::Context& ctx) = 0;
  virtual base::Error StopZapret() = 0;
  virtual base::Error SetZapretStrategy(std::string_view strategy) = 0;
  virtual base::Error UpdateZapret(const base::Context& ctx) = 0;
};

}  // namespace vantrel::ui
