// The bypass manager's release records: the listing service's answer, the install record
// installed.json, and the version texts both carry.
//
// The input is read whole as a release answer and as an install record; its first three lines are
// compared as versions.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/text.h"
#include "zapret/install.h"
#include "zapret/records_json.h"
#include "zapret/release.h"
#include "zapret/unpack.h"
#include "zapret/version.h"
#include "fuzz/properties.h"

namespace {

using namespace vantrel;
using fuzz::IsValidUTF8;
using fuzz::Require;

// A version the store accepts names a folder right inside the store, whatever the release says.
void checkValidated(const zapret::ReleaseAnswer& answer) {
  constexpr std::string_view kPrefix = "https://downloads.example.net/";
  const std::filesystem::path store = "/store";
  for (const zapret::ReleaseAsset& asset : answer.assets) {
    zapret::Release release;
    release.Version = answer.tag;
    release.AssetName = asset.name;
    release.AssetURL = asset.url;
    if (zapret::validate(release, kPrefix)) continue;
    const std::filesystem::path folder = base::JoinPath(store.string(), base::TrimSpace(release.Version));
    Require(folder.parent_path() == store && folder.lexically_normal() == folder,
            "a validated version names a folder right inside the store");
  }
}

// The notes shown to the person come from the answer's body: short, and never cut inside a
// character (the decoder has made the body valid UTF-8 already).
void checkAnswer(std::string_view input) {
  base::Result<zapret::ReleaseAnswer> answer = zapret::decodeReleaseAnswer(input);
  if (!answer.ok()) return;
  Require(IsValidUTF8(answer->body), "a decoded body is valid UTF-8");
  const std::string notes = zapret::shorten(answer->body, zapret::kNotesLimit);
  Require(notes.size() <= zapret::kNotesLimit + std::string_view("…").size(), "notes are cut to the limit");
  Require(IsValidUTF8(notes), "notes are never cut inside a character");
  checkValidated(*answer);
}

bool sameRecord(const zapret::Installed& a, const zapret::Installed& b) {
  return a.Version == b.Version && a.SHA256 == b.SHA256 && a.InstalledAt.Equal(b.InstalledAt) &&
         a.InstalledAt.OffsetSeconds() == b.InstalledAt.OffsetSeconds();
}

// A record that was read is written back as one that reads the same, and writing is stable.
void checkInstalled(std::string_view input) {
  base::Result<zapret::Installed> read = zapret::unmarshalInstalled(input);
  if (!read.ok()) return;
  const std::string written = zapret::marshalInstalled(*read);
  base::Result<zapret::Installed> again = zapret::unmarshalInstalled(written);
  Require(again.ok(), "a written record reads back");
  Require(sameRecord(*read, *again), "a written record reads back the same");
  Require(zapret::marshalInstalled(*again) == written, "writing a record is stable");
}

// Versions order like numbers: reflexive, antisymmetric, transitive; missing parts count as 0 and
// a leading "v" changes nothing.
void checkVersions(std::string_view a, std::string_view b, std::string_view c) {
  using zapret::compareVersions;
  Require(compareVersions(a, a) == 0, "a version equals itself");
  Require(compareVersions(a, b) == -compareVersions(b, a), "comparison is antisymmetric");
  if (compareVersions(a, b) <= 0 && compareVersions(b, c) <= 0) {
    Require(compareVersions(a, c) <= 0, "comparison is transitive");
  }
  const std::string version(a);
  Require(compareVersions(version + ".0", version) == 0, "a missing part counts as 0");
  Require(compareVersions("v" + version, version) == 0, "a leading v changes nothing");
}

// A plain name is one relative path element: joined to a folder it names an entry right inside it
// (archive names that begin with ".." are refused outright, so those are left out of the join).
void checkPlainName(std::string_view name) {
  if (!zapret::isPlainName(name)) return;
  const std::filesystem::path path{std::string(name)};
  Require(path.is_relative(), "a plain name is relative");
  Require(std::distance(path.begin(), path.end()) == 1, "a plain name is one element");
  if (name.starts_with("..")) return;
  const std::string folder = "/store";
  base::Result<std::string> joined = zapret::safeJoin(folder, name);
  Require(joined.ok() && *joined == base::JoinPath(folder, name), "a plain name joins right inside the folder");
}

// The text up to the next line feed, which is taken off `rest`; all of it when there is none.
std::string_view takeLine(std::string_view& rest) {
  const size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkAnswer(input);
  checkInstalled(input);
  std::string_view rest = input;
  const std::string_view a = takeLine(rest);
  const std::string_view b = takeLine(rest);
  const std::string_view c = takeLine(rest);
  checkVersions(a, b, c);
  checkPlainName(a);
  return 0;
}
