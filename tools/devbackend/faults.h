// The fault switches of the development backend, set through /admin/faults and read by every API
// request. Thread-safe; no sockets (the owner of the listeners acts on down_hosts).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vantrel::devbackend {

struct FaultSwitches {
  std::set<int> down_hosts;
  std::chrono::milliseconds stall{0};
  int64_t fail_5xx = 0;
  std::string fail_path;
  int64_t unauthorized_next = 0;
};

// A change of some switches; absent ones stay as they are.
struct FaultChange {
  std::optional<std::set<int>> down_hosts;
  std::optional<std::chrono::milliseconds> stall;
  std::optional<int64_t> fail_5xx;
  std::optional<std::string> fail_path;
  std::optional<int64_t> unauthorized_next;
};

class Faults {
 public:
  FaultSwitches Current() const;
  void Apply(const FaultChange& change);

  std::chrono::milliseconds Stall() const;
  // True when this request is one of the next fail_5xx whose path starts with fail_path; counts it.
  bool TakeFailure(std::string_view path);
  // True when this authorised request is one of the next unauthorized_next; counts it.
  bool TakeUnauthorized();

 private:
  mutable std::mutex mu_;
  FaultSwitches switches_;
};

}  // namespace vantrel::devbackend
