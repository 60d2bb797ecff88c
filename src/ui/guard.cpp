/*
 * Checks a request's token against the expected one, gathering the differences of all bytes before
 * deciding.
 */
#include "ui/guard.h"

#include <string>

namespace vantrel::ui {

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // OR never clears a bit: 'a' against 'c' leaves 2, whatever follows.
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

bool authorized(const net::Request& req, std::string_view token) {
  std::string given = req.Header(kTokenHeader);
  // A wrong but non-empty header is not rescued by a correct query parameter.
  if (given.empty()) given = req.Query(kTokenParameter);
  return constantTimeEqual(given, token);
}

}  // namespace vantrel::ui
