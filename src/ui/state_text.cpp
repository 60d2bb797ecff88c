#include "ui/state_text.h"

#include <utility>

#include "app/records_json.h"
#include "ui/core.h"

namespace vantrel::ui {

std::string StateText::Now() {
  app::State state = core_.StateWithZapret();
  std::lock_guard lock(mu_);
  if (state_ != state) {
    text_ = app::MarshalState(state);
    state_ = std::move(state);
  }
  return text_;
}

}  // namespace vantrel::ui
