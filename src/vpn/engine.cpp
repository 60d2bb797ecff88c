#include "vpn/engine.h"

#include <utility>

#include "base/crypto.h"
#include "base/host_port.h"
#include "base/log.h"
#include "base/system.h"
#include "base/text.h"
#include "vpn/engine_path.h"

namespace vantrel::vpn {
namespace {

using base::Error;

// Starts made with fresh loopback ports when one chosen was taken before the engine bound it.
constexpr int kPortAttempts = 3;

// Credentials go into the proxy address: escape everything but the unreserved characters.
std::string EscapeUserInfo(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
        c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A document the engine refused is told in the caller's words (`refused`, with %w); an engine that
// could not look at it has said so already.
Error checkFailure(std::string_view refused, const Error& err) {
  return err.As<DocumentRefused>() != nullptr ? Error::Errorf(refused, {err}) : err;
}

std::string LoopbackAddress(int port) { return base::JoinHostPort("127.0.0.1", port); }

// The port of an address made by LoopbackAddress(); 0 for anything else.
int PortOf(const std::string& address) {
  std::optional<base::HostPort> split = base::SplitHostPort(address);
  return split ? base::ParsePort(split->port).value_or(0) : 0;
}

}  // namespace

std::string randomToken(size_t n) {
  // The random source ends the process rather than fail, so there is no error to hand on.
  return base::HexLower(base::RandomBytes(n));
}

base::Result<ControlOptions> newControlOptions() {
  ControlOptions control;
  control.Secret = randomToken(24);
  auto port = freeLoopbackPort();
  if (!port.ok()) return port.error();
  control.ListenAddr = LoopbackAddress(*port);
  return control;
}

base::Result<ProbeOptions> newProbeOptions(int avoid) {
  ProbeOptions probe;
  probe.Username = randomToken(8);
  probe.Password = randomToken(24);
  // The system may hand out a port it just took back; two listeners cannot share it.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto port = freeLoopbackPort();
    if (!port.ok()) return port.error();
    if (*port == avoid) continue;
    probe.ListenAddr = LoopbackAddress(*port);
    return probe;
  }
  return Error::Errorf("vpn: не найден свободный локальный порт: %w", {Error::New("система раз за разом выдавала тот же порт")});
}

Engine::Engine(EngineOptions options) : options_(std::move(options)) {}

Engine::~Engine() { Stop(); }

std::unique_ptr<Engine> NewEngine() {
  EngineExecutable executable = EnginePath();
  if (executable.override_ignored) {
    base::log::Line("Vantrel VPN: переопределение ядра (" + std::string(kEngineEnvVar) +
                    ") ПРОИГНОРИРОВАНО — релизная сборка запускает только встроенное ядро");
  }
  EngineOptions options;
  options.executable = executable.path;
  return std::make_unique<Engine>(std::move(options));
}

InstanceOptions Engine::instanceOptions() const {
  InstanceOptions out;
  out.executable = options_.executable.empty() ? EnginePath().path : options_.executable;
  out.documents_dir = options_.documents_dir;
  out.check_timeout = options_.check_timeout;
  out.stop_grace = options_.stop_grace;
  out.poll_interval = options_.poll_interval;
  out.echo_output = options_.echo_output;
  return out;
}

void Engine::stopLocked() {
  if (!instance_) return;
  instance_->Close();  // a close failure has nothing to tell the caller
  instance_.reset();
  counters_.reset();
  probe_ = {};
  level_ = {};
  started_.reset();
  blocking_ = false;
}

Error Engine::Start(const base::Context& /*ctx*/, const StartOptions& options) {
  std::lock_guard lock(mu_);
  stopLocked();
  // The loopback ports are chosen free, but another program may take one before the engine binds
  // it: that start is made again with fresh ports.
  Error err;
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    err = startLocked(options);
    if (!err || base::ToLowerASCII(err.text()).find("address already in use") == std::string::npos) break;
  }
  return err;
}

Error Engine::startLocked(const StartOptions& options) {
  auto control = newControlOptions();
  if (!control.ok()) return control.error();
  auto probe = newProbeOptions(PortOf(control->ListenAddr));
  if (!probe.ok()) return probe.error();

  ConfigInput in;
  in.Level = options.Level;
  in.RoutingPolicy = options.RoutingPolicy;
  in.Tun = options.Tun.InterfaceName.empty() ? DefaultTunOptions() : options.Tun;
  in.Control = *control;
  in.Probe = *probe;
  in.LogLevel = options.LogLevel;
  in.LogPath = options.LogPath;
  auto document = BuildConfig(in);
  if (!document.ok()) return document.error();

  auto instance = EngineInstance::Write(instanceOptions(), *document);
  if (!instance.ok()) return instance.error();
  if (Error err = (*instance)->Check()) return checkFailure("vpn: конфигурация не принята ядром: %w", err);
  if (Error err = (*instance)->Create()) return Error::Errorf("vpn: не удалось собрать туннель: %w", {err});

  auto counters = std::make_shared<const ClashCounters>(*control, options_.counters_timeout);
  auto answers = [&counters](const base::Context& ctx) -> base::Result<bool> {
    auto read = counters->read(ctx);
    if (read.ok()) return true;
    // Not listening yet is the one failure that waiting can cure.
    if (read.error().As<base::http::NetworkError>() != nullptr) return false;
    return read.error();
  };
  if (Error err = (*instance)->WaitReady(answers, options_.start_timeout)) {
    (*instance)->Close();
    return Error::Errorf("vpn: не удалось поднять туннель: %w", {err});
  }
  (*instance)->RemoveDocument();

  instance_ = std::move(*instance);
  control_ = *control;
  probe_ = *probe;
  counters_ = std::move(counters);
  level_ = options.Level;
  started_ = base::Clock::now();
  blocking_ = false;
  return {};
}

Error Engine::StartBlocking(const StartOptions& options) {
  std::lock_guard lock(mu_);
  stopLocked();

  ConfigInput in;
  in.Tun = options.Tun.InterfaceName.empty() ? DefaultTunOptions() : options.Tun;
  auto self = base::RunningExecutable();
  if (!self.ok()) return Error::Errorf("vpn: не удалось определить свой путь для блокировки: %w", {self.error()});
  in.LogLevel = options.LogLevel;
  in.LogPath = options.LogPath;
  in.DirectProcessPath = *self;
  auto document = BuildBlockingConfig(in);
  if (!document.ok()) return document.error();

  auto instance = EngineInstance::Write(instanceOptions(), *document);
  if (!instance.ok()) return instance.error();
  if (Error err = (*instance)->Check()) return checkFailure("vpn: ядро не приняло конфигурацию блокировки: %w", err);
  if (Error err = (*instance)->Create()) return Error::Errorf("vpn: не удалось собрать блокировку: %w", {err});
  if (Error err = (*instance)->Settle(options_.quarantine_settle)) {
    (*instance)->Close();
    return Error::Errorf("vpn: не удалось поднять блокировку: %w", {err});
  }
  (*instance)->RemoveDocument();

  instance_ = std::move(*instance);
  control_ = {};
  probe_ = {};
  counters_.reset();
  level_ = {};
  started_.reset();
  blocking_ = true;
  return {};
}

void Engine::Stop() {
  std::lock_guard lock(mu_);
  stopLocked();
}

bool Engine::Running() const {
  std::lock_guard lock(mu_);
  return instance_ != nullptr;
}

bool Engine::Blocking() const {
  std::lock_guard lock(mu_);
  return instance_ != nullptr && blocking_;
}

base::Duration Engine::Uptime() const {
  std::lock_guard lock(mu_);
  if (!instance_ || !started_) return base::Duration::zero();
  return base::Clock::now() - *started_;
}

base::Result<vpn::Traffic> Engine::Traffic(const base::Context& ctx) const {
  std::shared_ptr<const ClashCounters> counters;
  {
    std::lock_guard lock(mu_);
    counters = counters_;
  }
  // The request runs without the lock, so a slow control API never holds up Stop or a start.
  if (!counters) return vpn::Traffic{};
  return counters->read(ctx);
}

std::optional<base::http::Client> Engine::ProbeClient(base::Duration timeout) const {
  std::lock_guard lock(mu_);
  if (!instance_ || probe_.ListenAddr.empty()) return std::nullopt;
  std::string proxy = "http://";
  if (!probe_.Username.empty()) proxy += EscapeUserInfo(probe_.Username) + ":" + EscapeUserInfo(probe_.Password) + "@";
  proxy += probe_.ListenAddr;
  base::http::Options options;
  options.timeout = timeout > base::Duration::zero() ? timeout : options_.probe_timeout;
  options.proxy = [proxy](const std::string&) { return proxy; };
  options.keep_alive = false;
  options.max_redirects = 0;  // a redirect is the answer
  options.max_body = kProbeBodyLimit;
  return base::http::Client(std::move(options));
}

api::Level Engine::ActiveLevel() const {
  std::lock_guard lock(mu_);
  return level_;
}

}  // namespace vantrel::vpn
