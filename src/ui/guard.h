// Who may use the /api/ routes: whoever presents this run's token.
#pragma once

#include <string_view>

#include "net/message.h"

namespace vantrel::ui {

inline constexpr std::string_view kTokenHeader = "X-Vantrel-Token";
inline constexpr std::string_view kTokenParameter = "t";  // the event stream cannot set headers

// Equal texts, compared so that the time taken does not depend on where the first difference
// lies. Texts of different lengths are unequal at once: the length of a token is no secret.
bool constantTimeEqual(std::string_view a, std::string_view b);

// The token from the request's header, or from the query parameter "t" when the header is empty,
// is `token`.
bool authorized(const net::Request& req, std::string_view token);

}  // namespace vantrel::ui
