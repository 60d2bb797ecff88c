// Start-up pieces of the entry module: build settings read at run time, backend addresses, the
// application log file and the one way a start-up failure reaches the person.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace vantrel::cmd {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFatal = 1;
inline constexpr int kExitUsage = 2;

inline constexpr int64_t kAppLogMaxBytes = 4 * 1024 * 1024;  // a bigger log is started afresh at start

// The version code setting as a number; 0 when it is not a non-negative decimal integer.
int64_t buildVersionCode(std::string_view setting);
int64_t buildVersionCode();

// A release build when the release switch, trimmed, is not empty.
bool isRelease(std::string_view release_switch);
bool isRelease();

// The backend addresses built into the program.
struct BuiltInAddresses {
  std::string_view api_base_url;
  std::string_view api_fallback_urls;  // comma-separated
  bool release = false;
};
BuiltInAddresses builtInAddresses();

struct BaseURLs {
  std::vector<std::string> urls;  // primary first, then the fallbacks, in the order to try them
  bool override_ignored = false;  // a release build was given an override and did not use it
};
// The backend addresses from the two flags, the two environment overrides and the built-in ones.
BaseURLs baseURLs(std::string_view api_flag, std::string_view fallback_flag,
                  const BuiltInAddresses& built_in = builtInAddresses());

// The addresses of baseURLs; says in the log when a release build ignored an override.
std::vector<std::string> backendAddresses(std::string_view api_flag, std::string_view fallback_flag,
                                          const BuiltInAddresses& built_in = builtInAddresses());

// Opens the application log file in `dir` (owner-only, appended; started afresh when over 4 MiB)
// and sends the process log there. On failure the log stays on standard error, which says why.
void setupLogging(const std::string& dir);
// Closes the log file, if one is held; later lines go nowhere. Safe from any thread, any number of times.
void closeAppLog();

// Whether an elevated start serves another account than the one it runs under: `elevated_from`
// (the identity of the account that asked for elevation) differs from ours, letter case aside.
// Blank, or our own identity unknown: no.
bool foreignProfile(std::string_view elevated_from, const std::function<base::Result<std::string>()>& currentUser);
bool foreignProfile(std::string_view elevated_from);

// Why this computer cannot run the tunnel, or "" when it can.
std::string tunnelUnsupportedReason(bool host_is_arm64);
std::string tunnelUnsupportedReason();

// Logs "Vantrel VPN: <error>", shows the error in a box titled "Vantrel VPN" and ends the process
// with exit code 1 at once (see exitNow).
[[noreturn]] void fatal(const base::Error& err);

// Ends the process with `code` at once. No exit handlers and no static destructors run: other
// threads may still be working with those objects, and tearing them down under them would crash.
[[noreturn]] void exitNow(int code);

}  // namespace vantrel::cmd
