// The screen's page and static files under the page prefix. The files need no token: only a window
// told the path secret can ask for them; the page itself carries the token, so it is never cached.
#pragma once

#include <string>
#include <string_view>

#include "net/message.h"

namespace vantrel::ui {

// The page with the token script placed right before its first "</head>"; a page without one is
// left as it is.
std::string injectToken(std::string_view page, std::string_view token);

// The page, token included, with caching forbidden; 500 "internal" when it is not embedded.
void serveDocument(net::Response& res, std::string_view token);

// The content type of a static file by its extension; ".ttf" in any case is always "font/ttf".
std::string_view staticType(std::string_view path);

// The embedded file at `path` (relative to the page prefix), or 404.
void serveStatic(net::Response& res, std::string_view path);

}  // namespace vantrel::ui
