// Helpers shared by the application core's own files and tests; not for other modules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/result.h"
#include "base/time.h"

namespace vantrel::app {

// The stored mode in which the bypass engine runs instead of the tunnel.
inline constexpr std::string_view kBypassMode = "zapret";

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

// The allocation's levels the engine can run, by level number (equal numbers in the backend's
// order), and one attempt line per level dropped.
std::pair<std::vector<api::Level>, std::vector<std::string>> runnableLevels(const std::vector<api::Level>& levels);
// The levels of the chosen transport (compared trimmed and without regard to case), in order; a
// line is added to `lines` for every other level.
std::vector<api::Level> filterByTransport(const std::vector<api::Level>& levels, std::string_view transport,
                                          std::vector<std::string>& lines);

// One GET of `address` through `client`: only an answer of the engine itself (502, 504) or no
// answer at all is a failure.
base::Error probeOnce(const base::Context& ctx, const base::http::Client& client, const std::string& address);

// A usage report the backend refused for good (its own 4xx answer other than 401 and 429): sending
// it again would be refused again.
bool isUnrepeatableReport(const base::Error& err);

// A connection failure that retrying cannot mend: the reconnection loop stops on it.
bool isPermanentFailure(const base::Error& err);

}  // namespace vantrel::app
