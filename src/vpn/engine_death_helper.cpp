// A stand-in for the client in the test of an engine outliving its client: starts the engine
// from a short-lived thread, says "ready" once it answers, then waits to be killed.
//   engine_death_helper ENGINE DIR ENDPOINT
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/context.h"
#include "vpn/engine.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  vantrel::vpn::EngineOptions options;
  options.executable = argv[1];
  options.config_dir = argv[2];
  options.echo_fd = -1;
  vantrel::vpn::Engine engine(options);
  vantrel::vpn::StartOptions start;
  start.Level.Level = 1;
  start.Level.Endpoint = argv[3];
  start.Level.UUID = "0b7e5e0a-1f4c-4c3e-9a55-3d1c2b7f9e10";
  start.LogLevel = "info";
  start.LogPath = std::string(argv[2]) + "/engine.log";
  vantrel::base::Error err;
  std::thread([&] { err = engine.Start(vantrel::base::Context::Background(), start); }).join();
  if (err) {
    std::printf("start failed: %s\n", err.text().c_str());
    return 1;
  }
  if (!engine.Traffic(vantrel::base::Context::Background()).ok()) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  while (true) ::pause();
}
