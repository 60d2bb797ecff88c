// engine-standin: our own tunnel engine for development and tests.
//
//   engine-standin check -c FILE   checks a configuration document; exit 0 when it is accepted
//   engine-standin run -c FILE     runs it until SIGTERM, SIGINT or SIGHUP, then exits 0
//
// It creates no TUN adapter and installs no routes: it serves the document's HTTP inbounds (the
// probe proxy) and its control API, sends "direct" traffic straight and "proxy" traffic through
// the level's endpoint as an HTTP CONNECT hop (the development exit node). With
// VANTREL_STANDIN_PROXY_FILE set, the running stand-in keeps its first HTTP inbound's address, user
// included, in that file (owner-only), so that a person trying the client can send traffic through it.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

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

// Whether a text can stand in a URL's user information as it is.
bool PlainURLText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

// For a person trying the client with this stand-in: the address of the first HTTP inbound, with
// its credentials, written owner-only to the file that VANTREL_STANDIN_PROXY_FILE names, so that
// traffic can be sent "through the tunnel" by hand. Returns the file to remove at the stop, or "".
std::string PublishProxy(const std::vector<vantrel::standin::HttpInbound>& inbounds, vantrel::standin::EngineLog& log) {
  const char* file = std::getenv("VANTREL_STANDIN_PROXY_FILE");
  if (file == nullptr || *file == '\0' || inbounds.empty()) return {};
  const vantrel::standin::HttpInbound& inbound = inbounds.front();
  std::string credentials;
  if (!inbound.users.empty()) {
    const auto& [user, password] = *inbound.users.begin();
    if (!PlainURLText(user) || !PlainURLText(password)) {
      log.Write(Level::kWarn, "the HTTP inbound's user does not fit a proxy address; nothing written to " + std::string(file));
      return {};
    }
    credentials = user + ":" + password + "@";
  }
  const std::string address = "http://" + credentials + vantrel::base::JoinHostPort(inbound.listen, inbound.listen_port);
  if (vantrel::base::Error err = vantrel::base::WriteFileAtomic(file, address + "\n", 0600)) {
    log.Write(Level::kWarn, "proxy address not written: " + err.text());
    return {};
  }
  log.Write(Level::kInfo, "inbound/http[" + inbound.tag + "]: its address is in " + std::string(file));
  return file;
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

  const std::vector<vantrel::standin::HttpInbound> http_inbounds = doc->http_inbounds;
  auto instance = vantrel::standin::Instance::Start(std::move(*doc), log);
  if (!instance.ok()) {
    log.Write(Level::kFatal, "start: " + instance.error().text());
    return Fail("start: " + instance.error().text());
  }
  log.Write(Level::kInfo, "engine-standin started");
  const std::string published = PublishProxy(http_inbounds, log);

  const int sig = stop_signals.Wait();
  log.Write(Level::kInfo, std::string("received ") + SignalName(sig) + ", stopping");
  (*instance)->Stop();
  if (!published.empty()) (void)vantrel::base::RemoveFile(published);
  log.Write(Level::kInfo, "engine-standin stopped");
  return kExitOK;
}
