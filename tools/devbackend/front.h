// The outside listener of one API address. It relays every accepted connection to the internal HTTP
// server on `target_port`, terminating TLS first when it has a certificate, so that the same plain
// server answers both forms. Its listener can be closed (new connections are refused and open ones
// dropped, as from a host that went down) and opened again on the same port.
#pragma once

#include <memory>

#include "base/error.h"
#include "base/result.h"
#include "devbackend/certificate.h"

namespace vantrel::devbackend {

class Front {
 public:
  // Listens on 127.0.0.1:`port` (0: any free port). `tls` null: plain relay.
  static base::Result<std::unique_ptr<Front>> Start(int port, int target_port, const Certificate* tls);
  // Stop.
  ~Front();
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  int port() const;
  base::Error SetListening(bool listening);
  // Closes the listener and every connection and ends the I/O thread. Idempotent.
  void Stop();

  struct Impl;  // private to front.cpp

 private:
  explicit Front(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantrel::devbackend
