// A program for the process tests.
//   process_death_helper PROGRAM [ARG...]  plays the client in the test of a child outliving a killed
//                                          client: starts PROGRAM from a short-lived thread, says
//                                          "ready <child pid>", then waits to be killed
//   process_death_helper --args [ARG...]   prints each argument as "[ARG]" on a line of its own
//   process_death_helper                   only waits to be killed (a child that runs until ended)
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/process.h"

namespace {

[[noreturn]] void WaitToBeKilled() {
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) WaitToBeKilled();
  if (std::string_view(argv[1]) == "--args") {
    for (int i = 2; i < argc; ++i) std::printf("[%s]\n", argv[i]);
    return 0;
  }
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
  WaitToBeKilled();
}
