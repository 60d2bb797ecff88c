#include "ui/app_core.h"

#include "app/messages.h"

namespace vantrel::ui {

std::string AppCore::HumanError(const base::Error& err) { return app::HumanError(err); }

}  // namespace vantrel::ui
