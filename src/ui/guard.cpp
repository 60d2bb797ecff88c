#include "ui/guard.h"

#include <string>

#include <httplib.h>

namespace vantrel::ui {

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

bool authorized(const httplib::Request& req, std::string_view token) {
  std::string given = req.get_header_value(std::string(kTokenHeader));
  if (given.empty()) given = req.get_param_value(std::string(kTokenParameter));
  return constantTimeEqual(given, token);
}

}  // namespace vantrel::ui
