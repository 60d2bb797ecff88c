// Plays the client in the test of a child outliving a killed client: starts PROGRAM from a
// short-lived thread, says "ready <child pid>", then waits to be killed.
//   process_death_helper PROGRAM [ARG...]
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::vector<std::string> args(argv + 2, argv + argc);
  std::unique_ptr<vantrel::base::ChildProcess> child;
  vantrel::base::Error err;
  std::thread([&] {
    auto started = vantrel::base::ChildProcess::Start(argv[1], args);
    if (started.ok()) {
      child = std::move(*started);
    } else {
      err = started.error();
    }
  }).join();
  if (err) {
    std::printf("start failed: %s\n", err.text().c_str());
    return 1;
  }
  std::printf("ready %lld\n", static_cast<long long>(child->pid()));
  std::fflush(stdout);
  while (true) ::pause();
}
