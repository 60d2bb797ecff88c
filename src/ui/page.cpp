/*
 * Answers requests for the screen's page and its static files from the embedded assets. The page
 * goes through injectToken on each request and is sent with caching forbidden, while a static file
 * is sent byte for byte with a type chosen from its path. No state is kept between calls.
 */
#include "ui/page.h"

#include <array>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "ui/answers.h"
#include "ui/assets.h"

namespace vantrel::ui {
namespace {

// Matched by exact case, so a page with "</HEAD>" alone gets no script.
constexpr std::string_view kHeadEnd = "</head>";

struct TypeByExtension {
  std::string_view extension;
  std::string_view type;
};

// Compared with a lowercased extension, so entries must be lowercase and include the dot. ".ttf"
// is settled in staticType before this table is searched.
constexpr std::array<TypeByExtension, 14> kStaticTypes = {{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".svg", "image/svg+xml"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".otf", "font/otf"},
    {".txt", "text/plain; charset=utf-8"},
}};

}  // namespace

std::string injectToken(std::string_view page, std::string_view token) {
  size_t at = page.find(kHeadEnd);
  if (at == std::string_view::npos) return std::string(page);
  std::string out;
  // The fixed script text and the token's quotes take 46 bytes, so 64 leaves 18 for escapes; going
  // over costs just another allocation.
  out.reserve(page.size() + token.size() + 64);
  out.append(page.substr(0, at));
  out += "<script>window.__VANTREL_TOKEN__=";
  out += base::json::Marshal(base::json::Value(std::string(token)));  // a JavaScript string, "</" escaped
  out += ";</script>\n";
  out += kHeadEnd;
  out.append(page.substr(at + kHeadEnd.size()));
  return out;
}

void serveDocument(net::Response& res, std::string_view token) {
  std::optional<Asset> page = FindAsset("index.html");
  if (!page) {
    writeText(res, 500, "internal");
    return;
  }
  res.status = 200;
  res.Set("Cache-Control", "no-store");
  res.Set("Pragma", "no-cache");
  res.SetBody(injectToken(page->bytes, token), "text/html; charset=utf-8");
}

std::string_view staticType(std::string_view path) {
  std::string lower = base::ToLowerASCII(path);
  if (lower.ends_with(".ttf")) return "font/ttf";
  size_t slash = lower.rfind('/');
  size_t dot = lower.rfind('.');
  // A dot counts only after the last slash: in "fonts.d/readme" the dot is at 5 and the slash at
  // 7, so the file has no extension.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    std::string_view extension = std::string_view(lower).substr(dot);
    for (const TypeByExtension& known : kStaticTypes) {
      // The returned view points at a string literal and not into `lower`, which is gone after the
      // return.
      if (known.extension == extension) return known.type;
    }
  }
  return "application/octet-stream";
}

void serveStatic(net::Response& res, std::string_view path) {
  std::optional<Asset> asset = FindAsset(path);
  if (!asset) {
    writeText(res, 404, "404 page not found");
    return;
  }
  res.status = 200;
  res.SetBody(std::string(asset->bytes), std::string(staticType(path)));
}

}  // namespace vantrel::ui
