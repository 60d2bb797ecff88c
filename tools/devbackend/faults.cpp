/*
 * Guards one FaultSwitches with a mutex: Apply overwrites just the switches a change carries, and
 * the two Take methods test and decrement a counter under a single lock, so concurrent requests
 * can't both use the last count.
 */
#include "devbackend/faults.h"

namespace vantrel::devbackend {

FaultSwitches Faults::Current() const {
  std::lock_guard lock(mu_);
  return switches_;
}

void Faults::Apply(const FaultChange& change) {
  std::lock_guard lock(mu_);
  if (change.down_hosts) switches_.down_hosts = *change.down_hosts;
  if (change.stall) switches_.stall = *change.stall;
  if (change.fail_5xx) switches_.fail_5xx = *change.fail_5xx;
  if (change.fail_path) switches_.fail_path = *change.fail_path;
  if (change.unauthorized_next) switches_.unauthorized_next = *change.unauthorized_next;
}

std::chrono::milliseconds Faults::Stall() const {
  std::lock_guard lock(mu_);
  return switches_.stall;
}

bool Faults::TakeFailure(std::string_view path) {
  std::lock_guard lock(mu_);
  // With fail_5xx at 1, a path outside the prefix uses nothing up; the first matching one gets
  // true, the next false.
  if (switches_.fail_5xx <= 0 || !path.starts_with(switches_.fail_path)) return false;
  --switches_.fail_5xx;
  return true;
}

bool Faults::TakeUnauthorized() {
  std::lock_guard lock(mu_);
  if (switches_.unauthorized_next <= 0) return false;
  --switches_.unauthorized_next;
  return true;
}

}  // namespace vantrel::devbackend
