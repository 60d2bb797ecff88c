#include "app/zapret_bypass.h"

#include <utility>

namespace vantrel::app {
namespace {

class ZapretBypass final : public bypass {
 public:
  explicit ZapretBypass(std::shared_ptr<zapret::Controller> controller) : controller_(std::move(controller)) {}

  bool Adopt(const std::string& strategy) override { return controller_->Adopt(strategy); }

  base::Error Refresh(const base::Context& ctx) override {
    base::Result<zapret::Release> latest = controller_->Refresh(ctx);
    return latest.ok() ? base::Error() : latest.error();
  }

  bool Running() override { return controller_->Running(); }

  base::Error Start(const std::string& strategy) override { return controller_->Start(strategy); }

  BypassStatus Status(const std::string& chosen) override {
    zapret::Status status = controller_->Status(chosen);
    BypassStatus out;
    out.Installed = std::move(status.Installed);
    out.Latest = std::move(status.Latest);
    out.UpdateAvailable = status.UpdateAvailable;
    out.InstallAvailable = status.InstallAvailable;
    out.Running = status.Running;
    out.Strategy = std::move(status.Strategy);
    out.Strategies.reserve(status.Strategies.size());
    for (zapret::Strategy& strategy : status.Strategies) {
      out.Strategies.push_back(ZapretStrategy{std::move(strategy.ID), std::move(strategy.Title), strategy.Recommended});
    }
    out.Notes = std::move(status.Notes);
    return out;
  }

  base::Error Stop() override { return controller_->Stop(); }

  // A new build whose engine then failed to start is installed all the same; the failure is what
  // the person needs to hear about.
  base::Error Update(const base::Context& ctx, ProgressFunc progress, RestartCheck mayRestart) override {
    return controller_->Update(ctx, progress, mayRestart).error;
  }

 private:
  const std::shared_ptr<zapret::Controller> controller_;
};

}  // namespace

std::shared_ptr<bypass> NewZapretBypass(std::shared_ptr<zapret::Controller> controller) {
  return std::make_shared<ZapretBypass>(std::move(controller));
}

}  // namespace vantrel::app
