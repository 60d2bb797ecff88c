// The bypass manager's controller as the application core drives it.
#pragma once

#include <memory>

#include "app/app.h"
#include "zapret/controller.h"

namespace vantrel::app {

std::shared_ptr<bypass> NewZapretBypass(std::shared_ptr<zapret::Controller> controller);

}  // namespace vantrel::app
