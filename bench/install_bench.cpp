// The bypass engine's install path as the client runs it (download with its digest, defensive
// unpack, swap-in) against a loopback release server serving one large release.
//
//   install_bench ARCHIVE MIB ROUNDS
//
// ARCHIVE is made once when missing: a release whose files are MIB MiB of random (incompressible)
// bytes. Each round installs it into a fresh folder under $TMPDIR. Prints one JSON line with the
// archive's address on the server, its digest and the seconds of every round, then keeps serving
// until standard input closes, so that the reference can fetch the same archive from the same
// server.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "zapret/install.h"
#include "zapret/test_archives.h"
#include "zapret/test_folder.h"
#include "zapret/test_release_server.h"

namespace vantrel::bench {
namespace {

namespace zt = zapret::testing;

constexpr std::string_view kVersion = "1.9.0";
constexpr int64_t kPartBytes = int64_t{1} << 20;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "install_bench: %s\n", what.c_str());
  std::exit(1);
}

// A release in one top folder, as releases are published, with `mib` files of 1 MiB of random bytes
// beside the engine, the lists and the strategy.
std::string buildRelease(int64_t mib) {
  std::vector<zt::ArchiveEntry> entries = zt::ReleaseEntries();
  entries.push_back(zt::Directory("data"));
  for (int64_t part = 0; part < mib; ++part) {
    entries.push_back(zt::File("data/part-" + std::to_string(part) + ".bin", base::RandomBytes(kPartBytes)));
  }
  return zt::BuildZip(zt::Nest("zapret-" + std::string(kVersion), std::move(entries)));
}

std::string archiveAt(const std::string& path, int64_t mib) {
  if (base::Result<std::string> existing = base::ReadFile(path); existing.ok()) return std::move(existing).value();
  std::string archive = buildRelease(mib);
  if (base::Error err = base::WriteFileAtomic(path, archive, 0644)) fail(err.text());
  return archive;
}

double installSeconds(const zt::ReleaseServer& server, const zapret::Release& release) {
  zt::TempFolder folder;
  zapret::Store store(folder.Path("zapret"), zapret::downloadClient(), server.DownloadPrefix());
  const auto start = std::chrono::steady_clock::now();
  base::Result<zapret::Installed> installed = store.Install(base::Context::Background(), {}, release);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!installed.ok()) fail(installed.error().text());
  return took.count();
}

}  // namespace
}  // namespace vantrel::bench

int main(int argc, char** argv) {
  using namespace vantrel;
  if (argc != 4) {
    std::fprintf(stderr, "usage: install_bench ARCHIVE MIB ROUNDS\n");
    return 2;
  }
  const std::string archive = bench::archiveAt(argv[1], std::atoll(argv[2]));
  const int rounds = std::atoi(argv[3]);

  zapret::testing::ReleaseServer server;
  const zapret::Release release = server.Publish(bench::kVersion, archive);
  base::json::Value seconds = base::json::Value::array();
  for (int round = 0; round < rounds; ++round) seconds.push_back(bench::installSeconds(server, release));

  const base::json::Value line = {
      {"url", release.AssetURL},
      {"sha256", release.SHA256},
      {"bytes", release.Size},
      {"install_seconds", seconds},
  };
  std::printf("%s\n", base::json::Marshal(line).c_str());
  std::fflush(stdout);
  char buffer[64];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
