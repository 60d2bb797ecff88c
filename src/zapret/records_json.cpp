/*
 * Turns JSON text into the module's structs and an install record back into text. Decoding parses
 * the whole text first, then reads named fields through a Reader chain that yields one error at
 * its end; on failure that error is returned in place of a partly filled result. The two install
 * record functions must use the same keys, or a stored record no longer reads back.
 */
#include "zapret/records_json.h"

#include <utility>

#include "base/json.h"

namespace vantrel::zapret {
namespace {

using base::Error;
using base::json::Reader;
using base::json::Value;

Error readAsset(const Value& value, ReleaseAsset& out) {
  return Reader(value)
      .Field("name", out.name)
      .Field("browser_download_url", out.url)
      .Field("size", out.size)
      .Field("digest", out.digest)
      .error();
}

// Builds the list in a local vector and moves it out only at the end, so a bad element leaves
// `out` as it was. An empty array gives an empty list.
Error readAssets(const Value& value, std::vector<ReleaseAsset>& out) {
  if (!value.is_array()) return Error::New(base::Format("json: ожидается массив, а не %s", {base::json::TypeName(value)}));
  std::vector<ReleaseAsset> assets(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    // The index counts from zero: a fault in the second asset is reported as element 1.
    if (Error err = readAsset(value[i], assets[i])) return Error::Errorf("json: элемент %d: %w", {i, err});
  }
  out = std::move(assets);
  return {};
}

}  // namespace

base::Result<ReleaseAnswer> decodeReleaseAnswer(std::string_view body) {
  base::Result<Value> document = base::json::Parse(body);
  if (!document.ok()) return document.error();
  ReleaseAnswer answer;
  Error err = Reader(*document)
                  .Field("tag_name", answer.tag)
                  .Field("draft", answer.draft)
                  .Field("prerelease", answer.prerelease)
                  .Field("published_at", answer.publishedAt)
                  .Field("body", answer.body)
                  .Field("assets", answer.assets, readAssets)
                  .error();
  if (err) return err;
  return answer;
}

std::string marshalInstalled(const Installed& installed) {
  base::json::Ordered record;
  record["version"] = installed.Version;
  record["sha256"] = installed.SHA256;
  record["installed_at"] = installed.InstalledAt.FormatRFC3339Nano();
  return base::json::Marshal(record, 2);
}

base::Result<Installed> unmarshalInstalled(std::string_view text) {
  base::Result<Value> document = base::json::Parse(text);
  if (!document.ok()) return document.error();
  // Dir is not among the keys, so the caller has to fill it in after reading.
  Installed installed;
  Error err = Reader(*document)
                  .Field("version", installed.Version)
                  .Field("sha256", installed.SHA256)
                  .Field("installed_at", installed.InstalledAt)
                  .error();
  if (err) return err;
  return installed;
}

}  // namespace vantrel::zapret
