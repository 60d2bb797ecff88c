// The application core behind the control server: every route reaches the App operation of the
// same name. Start-up makes one over its App; the App must outlive it.
#pragma once

#include "app/app.h"
#include "ui/core.h"

namespace vantrel::ui {

class AppCore final : public Core {
 public:
  explicit AppCore(app::App& app) : app_(app) {}

  app::State StateWithZapret() override { return app_.StateWithZapret(); }
  app::Subscription Subscribe() override { return app_.Subscribe(); }
  std::string HumanError(const base::Error& err) override;

  base::Result<api::OTPRequest> RequestCode(const base::Context& ctx, std::string_view email) override {
    return app_.RequestCode(ctx, email);
  }
  base::Error SignIn(const base::Context& ctx, std::string_view email, std::string_view requestID,
                     std::string_view code) override {
    return app_.SignIn(ctx, email, requestID, code);
  }
  void SignOut(const base::Context& ctx) override { app_.SignOut(ctx); }
  base::Error WipeData(const base::Context& ctx) override { return app_.WipeData(ctx); }
  base::Result<std::vector<app::DeviceView>> Devices(const base::Context& ctx) override { return app_.Devices(ctx); }
  base::Error RevokeDevice(const base::Context& ctx, std::string_view deviceID) override {
    return app_.RevokeDevice(ctx, deviceID);
  }
  base::Result<std::vector<api::Region>> Regions(const base::Context& ctx) override { return app_.Regions(ctx); }

  base::Error Connect(const base::Context& ctx) override { return app_.Connect(ctx); }
  void Disconnect(const base::Context& ctx, std::string_view reason) override { app_.Disconnect(ctx, reason); }

  base::Error SetRegion(std::string_view regionID) override { return app_.SetRegion(regionID); }
  base::Error SetTransport(std::string_view transport) override { return app_.SetTransport(transport); }
  base::Error SetBlockOnDrop(bool on) override { return app_.SetBlockOnDrop(on); }
  base::Error SetAutostart(bool on) override { return app_.SetAutostart(on); }

  base::Error DismissUpdateHint() override { return app_.DismissUpdateHint(); }
  base::Error OpenLink(std::string_view name) override { return app_.OpenLink(name); }

  base::Error SetMode(const base::Context& ctx, std::string_view mode) override { return app_.SetMode(ctx, mode); }
  base::Error StartZapret(const base::Context& ctx) override { return app_.StartZapret(ctx); }
  base::Error StopZapret() override { return app_.StopZapret(); }
  base::Error SetZapretStrategy(std::string_view strategy) override { return app_.SetZapretStrategy(strategy); }
  base::Error UpdateZapret(const base::Context& ctx) override { return app_.UpdateZapret(ctx); }

 private:
  app::App& app_;
};

}  // namespace vantrel::ui
