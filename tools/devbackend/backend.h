// The whole development backend in one object: the state, N API addresses (each an outside
// listener in front of an internal HTTP server), the admin server and the exit node. The program
// runs one; tests run one in their own process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "devbackend/api_routes.h"
#include "devbackend/state.h"

namespace vantrel::devbackend {

struct BackendOptions {
  bool https = true;
  int hosts = 2;
  int port = 0;        // of the first API address; 0: any free port (later ones always any)
  int exit_port = 0;   // 0: any free port
  int admin_port = 0;  // 0: any free port
  Limits limits;
  std::string cert_dir;  // an existing folder; cert.pem goes there (HTTPS only)
  LogFunc log;           // one line per API request and per code; may be empty
  State::Clock now = base::Time::Now;
};

struct Endpoints {
  std::vector<std::string> api;  // base addresses, "https://127.0.0.1:P"
  std::string admin;             // "http://127.0.0.1:P"
  std::string admin_token;
  std::string ca_file;  // "" with plain HTTP
  std::string exit_node;

  // The one line the program prints when everything listens (JSON).
  std::string ReadyLine() const;
};

class Backend {
 public:
  static base::Result<std::unique_ptr<Backend>> Start(BackendOptions options);
  // Stop.
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  const Endpoints& endpoints() const;
  // Closes every listener and connection; returns once every handler has ended. Idempotent.
  void Stop();

  struct Parts;  // private to backend.cpp

 private:
  explicit Backend(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace vantrel::devbackend
