// The install store: one folder holding at most one installed bypass engine build (a folder named
// after its version) and the record installed.json. Install downloads a release, checks it,
// unpacks it defensively beside the working build and swaps it in only once it passed every check.
//
// The store keeps no state of its own; the caller runs one Install at a time.
#pragma once

#include <vantrel/build_settings.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/result.h"
#include "base/time.h"
#include "zapret/download.h"
#include "zapret/release.h"

namespace vantrel::zapret {

// Whole-request time limit of the store's HTTP client.
inline constexpr base::Duration kDownloadTimeout = std::chrono::seconds(600);

inline constexpr std::string_view kInstalledFile = "installed.json";
// A build being unpacked, and the working build while a build of the same version takes its place.
inline constexpr std::string_view kStagingSuffix = ".incomplete";
inline constexpr std::string_view kPreviousSuffix = ".previous";

// The installed version (installed.json).
struct Installed {
  std::string Version;      // also the name of its folder
  std::string SHA256;       // lower-case hex digest of the archive it came from
  base::Time InstalledAt;   // in UTC
  std::string Dir;          // full path of the version's folder; not stored, filled when read
};

class Store {
 public:
  using Clock = std::function<base::Time()>;

  // Neither touches the disk nor the network. An empty `allowedPrefix` means the built-in one;
  // `now` gives the installation time (the system clock when not set).
  Store(std::string root, base::http::Client http, std::string allowedPrefix, Clock now = {});

  // The installed version, or kErrNotInstalled when there is none (or its record points at nothing).
  base::Result<Installed> Current() const;

  // Downloads, verifies and installs `release`, then deletes every other version. `progress` (may
  // be empty) is called on this thread after every 64 KiB written. On failure the installed version
  // stays as it was, and no download or staging folder is left behind.
  base::Result<Installed> Install(const base::Context& ctx, const ProgressFunc& progress, const Release& release) const;

  const std::string& root() const { return root_; }

 private:
  std::string root_;
  base::http::Client http_;
  std::string allowedPrefix_;
  Clock now_;
};

// An HTTP client limited to kDownloadTimeout per request.
base::http::Client downloadClient();

// The store start-up makes, with the built-in prefix.
Store NewStore(std::string root, base::http::Client http = downloadClient(),
               std::string allowedPrefix = std::string(settings::kZapretDownloadPrefix));

// Internal steps, open for tests.

// Whether `release` may be installed from addresses under `allowedPrefix`: a version that can name
// a folder of the store, a download address under the prefix, a ZIP asset.
base::Error validate(const Release& release, std::string_view allowedPrefix);

// Moves `staging` to `target`. A folder already at `target` is moved aside to target +
// kPreviousSuffix first and put back when the move fails, so the working build is never lost.
base::Error replaceFolder(const std::string& staging, const std::string& target);
// Puts the folder moved aside by replaceFolder back in place of `target`, when there is one.
void restorePrevious(const std::string& target);

// Writes installed.json into `root` atomically (mode 0600).
base::Error writeState(const std::string& root, const Installed& installed);

// Deletes every folder in `root` but `keep`; files stay, failures are ignored.
void removeOtherVersions(const std::string& root, std::string_view keep);

}  // namespace vantrel::zapret
