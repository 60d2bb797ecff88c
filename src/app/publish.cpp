// Publication of the state: status changes and the notification of listeners.
#include <utility>

#include "app/app.h"

namespace vantrel::app {

Subscription App::Subscribe() { return listeners_.Subscribe(); }

void App::notify() { listeners_.NotifyAll(); }

// Takes no lock itself: the caller must hold mu_, as setStatusDetailed does, and notify once the
// lock is released.
void App::writeStatus(Status status, std::string message, std::string details, std::string code) {
  status_ = status;
  message_ = std::move(message);
  details_ = std::move(details);
  errCode_ = std::move(code);
}

void App::setStatusDetailed(Status status, std::string message, std::string details, std::string code) {
  {
    std::lock_guard lock(mu_);
    writeStatus(status, std::move(message), std::move(details), std::move(code));
  }
  // Sent after the lock's scope ends, so a woken listener that reads the state does not contend
  // with this thread for mu_.
  notify();
}

// Leaves status_ as it is, so a text can change without a status transition.
void App::setDetails(std::string message, std::string details, std::string code) {
  {
    std::lock_guard lock(mu_);
    message_ = std::move(message);
    details_ = std::move(details);
    errCode_ = std::move(code);
  }
  notify();
}

// The empty strings also clear any message, details and error code left by the previous status.
void App::setStatus(Status status) { setStatusDetailed(status, "", "", ""); }

}  // namespace vantrel::app
