/*
 * Keeps an unpacked release build in a folder under the store's root, beside a JSON record that
 * names it. Install checks the release's fields, downloads the archive, unpacks it into a staging
 * folder and renames that to the target. The record is written after the swap, and other folders
 * are deleted last, so a failure on the way leaves the old record with the build it names. Current
 * goes the other way, from the record to the folder, and reports a build only when both are there.
 */
#include "zapret/install.h"

#include <optional>
#include <utility>

#include "base/files.h"
#include "base/host_port.h"
#include "base/text.h"
#include "zapret/disk.h"
#include "zapret/errors.h"
#include "zapret/license.h"
#include "zapret/records_json.h"
#include "zapret/unpack.h"
#include "zapret/version.h"

namespace vantrel::zapret {
namespace {

using base::Error;

constexpr mode_t kRootMode = 0700;
constexpr mode_t kStateMode = 0600;

// Names the store uses for its own files and transient folders; a version named so would make the
// store delete or overwrite them.
bool isReservedName(std::string_view name) {
  // Matching the record's name as a prefix also refuses "installed.json.tmp". A version
  // "1.0.0.previous" would be the very folder that replacing 1.0.0 clears first.
  return name.starts_with(kInstalledFile) || name.starts_with(kDownloadPrefix) || name.ends_with(kStagingSuffix) ||
         name.ends_with(kPreviousSuffix);
}

// The host of an address prefix such as "https://github.com/": "github.com".
std::string domainOf(std::string_view prefix) {
  if (size_t scheme = prefix.find("://"); scheme != std::string_view::npos) prefix.remove_prefix(scheme + 3);
  prefix = prefix.substr(0, prefix.find('/'));
  if (size_t at = prefix.rfind('@'); at != std::string_view::npos) prefix.remove_prefix(at + 1);
  if (std::optional<base::HostPort> split = base::SplitHostPort(prefix)) return split->host;
  return std::string(prefix);
}

// Deletes the downloaded archive when the install ends, whatever the outcome.
class FileRemover {
 public:
  explicit FileRemover(std::string path) : path_(std::move(path)) {}
  ~FileRemover() { base::RemoveFile(path_); }
  // A copy would delete the archive as soon as either object went away.
  FileRemover(const FileRemover&) = delete;
  FileRemover& operator=(const FileRemover&) = delete;

 private:
  std::string path_;
};

// Unpacks the archive into a fresh `staging` folder and checks the build that came out.
Error prepare(const std::string& archive, const std::string& staging) {
  if (Error err = removeTree(staging)) return err;  // left over from an interrupted install
  if (Error err = unpack(archive, staging)) return err;
  // Must come before the check, which looks for the build's files directly under `staging`, while
  // an archive may wrap them in one folder.
  if (Error err = flattenSingleRoot(staging)) return err;
  return ensureUsable(staging);
}

}  // namespace

Store::Store(std::string root, base::http::Client http, std::string allowedPrefix, Clock now)
    : root_(std::move(root)), http_(std::move(http)), allowedPrefix_(std::move(allowedPrefix)), now_(std::move(now)) {
  // Calling an empty std::function throws, so the default is settled once here.
  if (!now_) now_ = base::Time::Now;
}

base::http::Client downloadClient() {
  base::http::Options options;
  options.timeout = kDownloadTimeout;
  return base::http::Client(options);
}

Store NewStore(std::string root, base::http::Client http, std::string allowedPrefix) {
  return Store(std::move(root), std::move(http), std::move(allowedPrefix));
}

base::Result<Installed> Store::Current() const {
  base::Result<std::string> content = base::ReadFile(base::JoinPath(root_, kInstalledFile));
  // Only a missing file means nothing is installed; other read failures reach the caller as they
  // are.
  if (!content.ok()) return base::IsNotExist(content.error()) ? kErrNotInstalled : content.error();
  base::Result<Installed> installed = unmarshalInstalled(*content);
  // Checked before the version becomes part of a path: a record naming "../1.0.0" must not lead
  // out of the root.
  if (!installed.ok() || !isPlainName(installed->Version)) return kErrNotInstalled;
  installed->Dir = base::JoinPath(root_, installed->Version);
  if (!isFolder(installed->Dir)) return kErrNotInstalled;
  return installed;
}

base::Result<Installed> Store::Install(const base::Context& ctx, const ProgressFunc& progress,
                                       const Release& release) const {
  // Comes first so that a refused release causes neither a folder nor a request.
  if (Error err = validate(release, allowedPrefix_)) return err;
  if (Error err = base::MakeDirs(root_, kRootMode)) return err;
  base::Result<Downloaded> archive = download(ctx, http_, root_, release, progress);
  if (!archive.ok()) return archive.error();
  FileRemover removeArchive(archive->path);

  // Trimmed just as validate does it, so the name that was checked is the name used.
  const std::string version(base::TrimSpace(release.Version));
  const std::string target = base::JoinPath(root_, version);
  const std::string staging = target + std::string(kStagingSuffix);
  if (Error err = prepare(archive->path, staging)) {
    removeTree(staging);
    return err;
  }
  writeLicense(staging);  // the build works without it

  if (Error err = replaceFolder(staging, target)) {
    removeTree(staging);
    return Error::Errorf("zapret: не удалось подставить новую версию: %w", {err});
  }
  Installed installed{version, archive->sha256, now_().WithOffset(0), target};
  if (Error err = writeState(root_, installed)) {
    // The record still names the working build: keep it usable.
    restorePrevious(target);
    return err;
  }
  // Waits for the record, since until then the old build may still be needed. This also deletes
  // the folder that replaceFolder set aside.
  removeOtherVersions(root_, version);
  return installed;
}

Error validate(const Release& release, std::string_view allowedPrefix) {
  if (allowedPrefix.empty()) allowedPrefix = settings::kZapretDownloadPrefix;
  const std::string_view version = base::TrimSpace(release.Version);
  if (!isPlainName(version) || isReservedName(version)) return Error::New("zapret: у выпуска нет версии");
  if (!release.AssetURL.starts_with(allowedPrefix)) {
    return Error::New("zapret: ссылка на архив ведёт не на " + domainOf(allowedPrefix) + ": " + release.AssetURL);
  }
  if (!base::ToLowerASCII(release.AssetName).ends_with(".zip")) {
    return Error::New(base::Format("zapret: неожиданный формат архива: %s", {release.AssetName}));
  }
  return {};
}

Error replaceFolder(const std::string& staging, const std::string& target) {
  const std::string previous = target + std::string(kPreviousSuffix);
  // After this, a folder under this name can only be the one set aside below, so restorePrevious
  // cannot bring back an older leftover.
  if (Error err = removeTree(previous)) return err;
  const bool replacing = exists(target);
  if (replacing) {
    if (Error err = renamePath(target, previous)) return err;
  }
  if (Error err = renamePath(staging, target)) {
    if (replacing) renamePath(previous, target);
    return err;
  }
  return {};
}

void restorePrevious(const std::string& target) {
  const std::string previous = target + std::string(kPreviousSuffix);
  // Nothing was set aside when the version is new; the old build then still stands under its own
  // name.
  if (!exists(previous)) return;
  // An error here means `target` still occupies the name, so the move back is not tried.
  if (removeTree(target)) return;
  renamePath(previous, target);
}

Error writeState(const std::string& root, const Installed& installed) {
  return base::WriteFileAtomic(base::JoinPath(root, kInstalledFile), marshalInstalled(installed), kStateMode);
}

void removeOtherVersions(const std::string& root, std::string_view keep) {
  base::Result<std::vector<std::string>> names = listFolder(root);
  if (!names.ok()) return;
  for (const std::string& name : *names) {
    const std::string path = base::JoinPath(root, name);
    // The folder test spares installed.json and the downloaded archive, which is deleted only when
    // Install returns.
    if (name != keep && isFolder(path)) removeTree(path);
  }
}

}  // namespace vantrel::zapret
