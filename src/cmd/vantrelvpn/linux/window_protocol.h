// What the client and the window program (vantrelvpn-window) say to each other over their private
// UNIX socket: one line per message, a verb and its fields separated by single spaces. Text and
// bytes travel hex-encoded, so no field holds a space or a line end; numbers are decimal.
//
// Client to window: "open" first (the window's options), then "navigate", "show", "hide",
// "style" and "close", which are one-way, and "icon", "fixed" and "size", which carry a request
// number that the answer repeats: "ok N" or "error N <text>".
// Window to client: "ready <X11 window id, 0 off X11>" once the window is up, "close-request" when
// the person pressed the close button (the client answers with "hide" or "close") and "gone" when
// the window has been destroyed.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "cmd/vantrelvpn/web_view.h"

namespace vantrel::cmd::window_protocol {

// The window program, beside the client's executable.
inline constexpr char kProgramName[] = "vantrelvpn-window";
// The environment variable that gives the window program the path of the client's socket.
inline constexpr char kSocketVariable[] = "VANTRELVPN_WINDOW_SOCKET";

namespace verb {
inline constexpr std::string_view kOpen = "open";
inline constexpr std::string_view kNavigate = "navigate";
inline constexpr std::string_view kShow = "show";
inline constexpr std::string_view kHide = "hide";
inline constexpr std::string_view kStyle = "style";
inline constexpr std::string_view kClose = "close";
inline constexpr std::string_view kIcon = "icon";
inline constexpr std::string_view kFixed = "fixed";
inline constexpr std::string_view kSize = "size";
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kCloseRequest = "close-request";
inline constexpr std::string_view kGone = "gone";
}  // namespace verb

struct Message {
  std::string verb;
  std::vector<std::string> fields;
};

// "verb field field\n".
std::string Line(std::string_view verb, std::initializer_list<std::string_view> fields = {});
// A line without its line end.
Message Parse(std::string_view line);

std::string Hex(std::string_view bytes);
// Nothing when `hex` is not an even number of hex digits.
std::optional<std::string> Unhex(std::string_view hex);
// Nothing unless `field` is a decimal number that fits.
std::optional<int64_t> Number(std::string_view field);

// Sends all of `bytes` on a connected socket, however many calls that takes.
base::Error SendAll(int socket, std::string_view bytes);

// The "open" line with the window's options, and the options it carries.
std::string OpenLine(const WebViewOptions& options);
base::Result<WebViewOptions> ParseOpen(const Message& message);

// Bytes in as they come from the socket, whole lines out.
class LineBuffer {
 public:
  void Append(std::string_view bytes) { pending_.append(bytes); }
  // The next complete line without its line end.
  std::optional<std::string> Next();

 private:
  std::string pending_;
};

}  // namespace vantrel::cmd::window_protocol
