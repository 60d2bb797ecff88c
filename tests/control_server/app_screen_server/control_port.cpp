/*
 * Turns small HTTP requests into calls on the rig and the rig's results into HTTP answers. POST
 * routes go through runCommand, which parses the body and hands it to a function that checks the
 * values before it touches the rig; GET routes read the rig anew for each request. A refused
 * command answers 400 and a failed read 500, both with the error's text as plain text. The
 * listener made in Start calls handle on this object, and Stop, which the destructor also calls,
 * closes it.
 */
#include "control_server/app_screen_server/control_port.h"

#include <chrono>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "net/http_server.h"

namespace vantrel::ui {
namespace {

using base::json::Value;

constexpr std::string_view kJSON = "application/json; charset=utf-8";

void answerOK(net::Response& res) { res.SetBody("{\"ok\":true}\n", std::string(kJSON)); }

void answerJSON(net::Response& res, const Value& value) { res.SetBody(base::json::Marshal(value) + "\n", std::string(kJSON)); }

void answerRefusal(net::Response& res, int status, const base::Error& err) {
  res.status = status;
  res.SetBody(err.text() + "\n", "text/plain; charset=utf-8");
}

// POST /download {"pause_ms", "piece_size"}
base::Error paceDownloads(AppRig& rig, const Value& body) {
  int64_t pauseMs = 0;
  // Stays at 16384 bytes, with no pause, unless the reader writes the field.
  int64_t pieceSize = 16 * 1024;
  if (base::Error err = base::json::Reader(body).Field("pause_ms", pauseMs).Field("piece_size", pieceSize).error()) {
    return err;
  }
  // Checked before the cast to size_t, where a piece size of -1 would turn into a huge number. A
  // pause of 0 and a piece of 1 byte are the lowest values let through.
  if (pauseMs < 0 || pieceSize < 1) return base::Error::New("ui: pause_ms >= 0 и piece_size >= 1");
  rig.PaceDownloads(std::chrono::milliseconds(pauseMs), static_cast<size_t>(pieceSize));
  return {};
}

// POST /release {"version", "size_known"}
base::Error publishRelease(AppRig& rig, const Value& body) {
  std::string version;
  bool sizeKnown = true;
  if (base::Error err = base::json::Reader(body).Field("version", version).Field("size_known", sizeKnown).error()) {
    return err;
  }
  // The version becomes part of names: "1.9.0" is published under the tag v1.9.0 as
  // zapret-1.9.0.zip.
  if (base::IsBlank(version)) return base::Error::New("ui: нужна версия выпуска");
  rig.PublishRelease(version, sizeKnown);
  return {};
}

// Runs a command with the request's JSON body: {"ok": true}, or 400 with the error's text.
template <class Command>
void runCommand(const net::Request& req, net::Response& res, Command command) {
  base::Result<Value> body = base::json::Parse(req.body);
  // The command runs only on a body that parsed; a parse error takes the same way out as an error
  // of the command.
  base::Error err = body.ok() ? command(*body) : body.error();
  if (err) return answerRefusal(res, 400, err);
  answerOK(res);
}

Value enginesJSON(const std::vector<EngineProcess>& engines) {
  // Starting from an array keeps "engines" a list when no engine runs.
  Value list = Value::array();
  for (const EngineProcess& engine : engines) {
    list.push_back({{"pid", engine.pid}, {"image", engine.image}, {"args", engine.args}});
  }
  return {{"engines", list}};
}

}  // namespace

ControlPort::ControlPort(AppRig& rig) : rig_(rig) {}

ControlPort::~ControlPort() { Stop(); }

void ControlPort::handle(const net::Request& req, net::Response& res) {
  // Method and path must both match exactly, so GET /download ends in the 404 below.
  const std::string route = req.method + " " + req.path;
  if (route == "POST /download") {
    return runCommand(req, res, [this](const Value& body) { return paceDownloads(rig_, body); });
  }
  if (route == "POST /release") {
    return runCommand(req, res, [this](const Value& body) { return publishRelease(rig_, body); });
  }
  if (route == "GET /engines") {
    base::Result<std::vector<EngineProcess>> engines = rig_.Engines();
    if (!engines.ok()) return answerRefusal(res, 500, engines.error());
    return answerJSON(res, enginesJSON(*engines));
  }
  if (route == "GET /settings") {
    base::Result<std::string> record = rig_.SettingsRecord();
    if (!record.ok()) return answerRefusal(res, 500, record.error());
    return res.SetBody(*record, std::string(kJSON));
  }
  if (route == "GET /installed") {
    base::Result<std::optional<std::string>> record = rig_.InstallRecord();
    if (!record.ok()) return answerRefusal(res, 500, record.error());
    // Before the first install the answer is a JSON null with the default status, which a test can
    // tell from a failed read.
    return res.SetBody(record->value_or("null"), std::string(kJSON));
  }
  res.status = 404;
  res.SetBody("not found\n", "text/plain; charset=utf-8");
}

base::Result<int> ControlPort::Start() {
  auto http = net::HttpServer::Listen([this](net::Request& req, net::Response& res) { handle(req, res); });
  if (!http.ok()) return base::Error::Errorf("ui: не удалось открыть порт управления: %w", {http.error()});
  // Set only once listening has succeeded, so after a failed Start there is nothing for Stop to
  // close.
  http_ = std::move(http).value();
  return http_->port();
}

void ControlPort::Stop() {
  if (http_) http_->Close();
}

}  // namespace vantrel::ui
