// A running stand-in: the HTTP inbounds (devnet proxies whose dial follows the route) and the
// control API with its bearer secret and the carried byte totals.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/result.h"
#include "devnet/proxy.h"
#include "engine-standin/document.h"
#include "engine-standin/engine_log.h"

namespace vantrel::standin {

class ControlAPI;

class Instance {
 public:
  // Binds every HTTP inbound, then the control API, so that an answering control API means the
  // inbounds are ready too.
  static base::Result<std::unique_ptr<Instance>> Start(Document doc, EngineLog& log,
                                                       std::chrono::milliseconds dial_timeout = std::chrono::seconds(10));
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  void Stop();
  int64_t uploaded() const;
  int64_t downloaded() const;

 private:
  Instance(std::shared_ptr<const Document> doc, EngineLog& log);

  std::shared_ptr<const Document> doc_;
  EngineLog& log_;
  std::vector<std::unique_ptr<devnet::Proxy>> inbounds_;
  std::unique_ptr<ControlAPI> control_;
};

}  // namespace vantrel::standin
