// The backend contract over HTTP: JSON bodies in, the state's answers out, every refusal in the
// error envelope. The same routes serve every API address; the address's index goes to the journal.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"
#include "devbackend/catalog.h"
#include "devbackend/faults.h"
#include "devbackend/state.h"
#include "net/message.h"

namespace vantrel::devbackend {

// Where the levels of an allocation point.
struct AllocationTargets {
  TransportSecrets secrets;
  std::string exit_endpoint;  // the exit node, "127.0.0.1:port"
  std::string dead_endpoint;  // a loopback port that refuses connections
};

using LogFunc = std::function<void(std::string_view line)>;

// Shared with the admin routes: a JSON answer; an error as the envelope (a Refusal's status and
// codes, anything else 500); date-times as RFC 3339 in UTC.
void AnswerJSON(net::Response& res, int status, const nlohmann::json& body);
void AnswerError(net::Response& res, const base::Error& err);
std::string UtcText(const base::Time& time);

class ApiRoutes {
 public:
  ApiRoutes(State& state, Faults& faults, AllocationTargets targets, LogFunc log);

  // Answers one request that arrived on API address `host`: stalls, injected failures, the route,
  // then the log line and the journal entry.
  void Handle(int host, const net::Request& req, net::Response& res) const;

 private:
  void Dispatch(const net::Request& req, net::Response& res) const;

  State& state_;
  Faults& faults_;
  const AllocationTargets targets_;
  const LogFunc log_;
};

}  // namespace vantrel::devbackend
