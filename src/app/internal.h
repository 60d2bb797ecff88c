// Helpers shared by the application core's own files and tests; not for other modules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/records.h"
#include "base/result.h"
#include "base/time.h"

namespace vantrel::app {

// Absent, blank or unreadable RFC 3339 text gives the zero time.
base::Time parseTime(const std::optional<std::string>& text);

// Paid access: the status "paid_active" or "grace_period", else an access policy beginning with
// "paid" (both trimmed, any letter case).
bool isPaidAccess(const api::Entitlement& entitlement);

// This installation's name at the backend, from the computer's host name.
std::string deviceName();
// The same from a given host-name answer: "Windows PC" when it failed or is blank, otherwise the
// name cut to 60 bytes followed by " (Windows)".
std::string deviceNameFrom(const base::Result<std::string>& hostName);

// The site address the named links lead to (SetSiteBaseURL).
std::string siteBaseURL();

}  // namespace vantrel::app
