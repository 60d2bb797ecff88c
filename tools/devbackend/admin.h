// The admin routes of the development backend (plain HTTP on loopback, bearer admin token): what
// the backend holds and saw, fault switches, quota, revocations, the exit node and the policy.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "base/error.h"
#include "devbackend/exit_node.h"
#include "devbackend/faults.h"
#include "devbackend/state.h"
#include "net/message.h"

namespace vantrel::devbackend {

// Opens the listeners of every API address not in the set and closes those in it.
using DownHostsFunc = std::function<base::Error(const std::set<int>& down)>;

class AdminRoutes {
 public:
  AdminRoutes(std::string token, State& state, Faults& faults, ExitNode& exit_node, DownHostsFunc apply_down_hosts);

  void Handle(const net::Request& req, net::Response& res) const;

 private:
  const std::string token_;
  State& state_;
  Faults& faults_;
  ExitNode& exit_node_;
  const DownHostsFunc apply_down_hosts_;
};

}  // namespace vantrel::devbackend
