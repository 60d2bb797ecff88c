// The JSON forms of the bypass manager: the release listing's answer (read only) and the install
// record installed.json (both ways). The only files of the module that see the JSON library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "zapret/install.h"

namespace vantrel::zapret {

// One asset of a release answer, as far as it is read.
struct ReleaseAsset {
  std::string name;
  std::string url;  // "browser_download_url"
  int64_t size = 0;
  std::string digest;
};

// The fields of a release answer that are read; everything else is ignored.
struct ReleaseAnswer {
  std::string tag;
  bool draft = false;
  bool prerelease = false;
  base::Time publishedAt;
  std::string body;
  std::vector<ReleaseAsset> assets;
};

base::Result<ReleaseAnswer> decodeReleaseAnswer(std::string_view body);

// installed.json: two-space indent, keys in the record's order, no trailing newline, the time in
// RFC 3339 with its fraction of a second when there is one. Dir is not stored.
std::string marshalInstalled(const Installed& installed);
base::Result<Installed> unmarshalInstalled(std::string_view text);

}  // namespace vantrel::zapret
