// The one form of an e-mail address the client sends, stores and shows: trimmed and lower-cased
// (every script, so that "ИВАН@Почта.РФ" and "иван@почта.рф" are one account).
#pragma once

#include <string>
#include <string_view>

namespace vantrel::api {

std::string NormalizeEmail(std::string_view email);

}  // namespace vantrel::api
