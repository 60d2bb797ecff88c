// Reconnection after a loss.
#include "app/app.h"

namespace vantrel::app {

bool App::stopReconnect() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = std::move(reconnectCancel_);
    reconnectCancel_ = nullptr;
    reconnectAttempt_ = 0;
    // A running loop finds its run number outdated at its next check and leaves its cleanup to us.
    ++reconnectRun_;
  }
  if (!cancel) return false;
  cancel();  // also cancels a Connect the loop is running
  return true;
}

}  // namespace vantrel::app
