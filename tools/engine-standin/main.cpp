// engine-standin: our own tunnel engine for development and tests.
//
//   engine-standin check -c FILE   checks a configuration document; exit 0 when it is accepted
//   engine-standin run -c FILE     runs it until SIGTERM, SIGINT or SIGHUP, then exits 0
//
// It creates no TUN adapter and installs no routes: it serves the document's HTTP inbounds (the
// probe proxy) and its control API, sends "direct" traffic straight and "proxy" traffic through
// the level's endpoint as an HTTP CONNECT hop (the development exit node).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/host_port.h"
#include "devnet/stop_signals.h"
#include "engine-standin/document.h"
#include "engine-standin/engine_log.h"
#include "engine-standin/instance.h"

namespace {

using vantrel::standin::Level;

constexpr int kExitOK = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

int Usage() {
  std::fputs("usage: engine-standin check -c FILE\n       engine-standin run -c FILE\n       engine-standin version\n", stderr);
  return kExitUsage;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "engine-standin: %s\n", message.c_str());
  return kExitFailed;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

// What the stand-in does not do, said plainly so that nobody mistakes it for the real engine.
void DescribeLimits(const vantrel::standin::Document& doc, vantrel::standin::EngineLog& log) {
  for (const auto& tun : doc.tun_inbounds) {
    std::string addresses;
    for (const std::string& address : tun.address) addresses += (addresses.empty() ? "" : ", ") + address;
    log.Write(Level::kWarn, "inbound/tun[" + tun.tag + "]: the engine stand-in creates no TUN adapter: interface " +
                                tun.interface_name + " (" + addresses + ", mtu " + (tun.mtu == 0 ? "default" : std::to_string(tun.mtu)) +
                                ") is not set up and no routes are installed; only the HTTP inbound carries traffic");
  }
  if (doc.http_inbounds.empty()) {
    log.Write(Level::kWarn, "no HTTP inbound: this document carries nothing through the stand-in, every connection is refused");
  }
  for (const auto& outbound : doc.outbounds) {
    if (outbound.type == "direct") continue;
    log.Write(Level::kInfo, "outbound/" + outbound.type + "[" + outbound.tag + "]: carried to " +
                                vantrel::base::JoinHostPort(outbound.server, outbound.server_port) +
                                " as an HTTP CONNECT hop (development exit node); TLS, REALITY and transports are not used");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const vantrel::devnet::StopSignals stop_signals({SIGTERM, SIGINT, SIGHUP});

  if (argc == 2 && std::string_view(argv[1]) == "version") {
    std::puts("engine-standin (Vantrel VPN development engine)");
    return kExitOK;
  }
  if (argc != 4 || std::string_view(argv[2]) != "-c") return Usage();
  const std::string_view command = argv[1];
  if (command != "check" && command != "run") return Usage();
  const std::string path = argv[3];

  auto text = vantrel::base::ReadFile(path);
  if (!text.ok()) return Fail("read config: " + text.error().text());
  auto doc = vantrel::standin::ParseDocument(*text);
  if (!doc.ok()) return Fail("config " + path + ": " + doc.error().text());
  if (command == "check") return kExitOK;

  vantrel::standin::EngineLog log;
  if (vantrel::base::Error err = log.Open(doc->log)) return Fail(err.text());
  log.Write(Level::kInfo, "engine-standin starting, pid " + std::to_string(::getpid()));
  DescribeLimits(*doc, log);

  auto instance = vantrel::standin::Instance::Start(std::move(*doc), log);
  if (!instance.ok()) {
    log.Write(Level::kFatal, "start: " + instance.error().text());
    return Fail("start: " + instance.error().text());
  }
  log.Write(Level::kInfo, "engine-standin started");

  const int sig = stop_signals.Wait();
  log.Write(Level::kInfo, std::string("received ") + SignalName(sig) + ", stopping");
  (*instance)->Stop();
  log.Write(Level::kInfo, "engine-standin stopped");
  return kExitOK;
}
