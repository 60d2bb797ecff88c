/*
 * Turns messages into text lines and back, and moves them over a stream socket that keeps no
 * message boundaries. A sender builds a line with Line or OpenLine and passes it to SendAll; a
 * receiver appends raw bytes to a LineBuffer, takes whole lines with Next, splits them with Parse
 * and decodes the fields with Unhex, Number or ParseOpen. Malformed input comes back as an empty
 * optional or an error. LineBuffer holds the only state kept between calls.
 */
#include "cmd/vantrelvpn/linux/window_protocol.h"

#include <sys/socket.h>

#include <cerrno>
#include <charconv>

#include "base/crypto.h"

namespace vantrel::cmd::window_protocol {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<bool> Flag(std::string_view field) {
  if (field == "1") return true;
  if (field == "0") return false;
  return std::nullopt;
}

std::string_view FlagField(bool value) { return value ? "1" : "0"; }

}  // namespace

std::string Line(std::string_view verb, std::initializer_list<std::string_view> fields) {
  std::string line(verb);
  for (std::string_view field : fields) {
    line += ' ';
    line += field;
  }
  line += '\n';
  return line;
}

// Each single space separates, so "size 7 800" gives the verb "size" and the fields "7" and "800".
// Two spaces in a row or one at the end yield an empty field, which keeps an empty text in its
// position.
Message Parse(std::string_view line) {
  Message message;
  size_t start = 0;
  while (true) {
    const size_t end = line.find(' ', start);
    std::string part(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (start == 0) {
      message.verb = std::move(part);
    } else {
      message.fields.push_back(std::move(part));
    }
    if (end == std::string_view::npos) return message;
    start = end + 1;
  }
}

std::string Hex(std::string_view bytes) { return base::HexLower(bytes); }

// Takes either letter case: "4f" becomes 4 * 16 + 15 = 79. An empty field decodes to an empty
// string, not to a failure.
std::optional<std::string> Unhex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]);
    const int low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

std::optional<int64_t> Number(std::string_view field) {
  int64_t value = 0;
  const char* end = field.data() + field.size();
  auto [stop, error] = std::from_chars(field.data(), end, value);
  // from_chars stops at the first character it can't use, so "12px" is refused by the stop check.
  // A minus sign passes; callers check the range.
  if (field.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

base::Error SendAll(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE and end the process instead
    // of returning an error.
    const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return base::SysErrorf(errno, "send");
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return {};
}

std::string OpenLine(const WebViewOptions& options) {
  // ParseOpen reads these fields by position, so both must change together.
  return Line(verb::kOpen, {Hex(options.title), std::to_string(options.width), std::to_string(options.height),
                            Hex(options.user_data_dir), FlagField(options.dev_tools),
                            FlagField(options.focus_on_show), FlagField(options.center)});
}

base::Result<WebViewOptions> ParseOpen(const Message& message) {
  const auto& fields = message.fields;
  if (message.verb != verb::kOpen || fields.size() != 7) {
    return base::Error::New("окно: клиент не прислал параметры окна");
  }
  auto title = Unhex(fields[0]);
  auto width = Number(fields[1]);
  auto height = Number(fields[2]);
  auto data_dir = Unhex(fields[3]);
  auto dev_tools = Flag(fields[4]);
  auto focus = Flag(fields[5]);
  auto center = Flag(fields[6]);
  // The range is checked on 64-bit values, before the casts to int could change them.
  if (!title || !width || !height || !data_dir || !dev_tools || !focus || !center || *width < 1 || *height < 1 ||
      *width > INT32_MAX || *height > INT32_MAX) {
    return base::Error::New("окно: параметры окна не разобраны");
  }
  return WebViewOptions{.title = std::move(*title),
                        .width = static_cast<int>(*width),
                        .height = static_cast<int>(*height),
                        .user_data_dir = std::move(*data_dir),
                        .dev_tools = *dev_tools,
                        .focus_on_show = *focus,
                        .center = *center};
}

std::optional<std::string> LineBuffer::Next() {
  const size_t end = pending_.find('\n');
  // An unfinished line stays buffered until later bytes complete it.
  if (end == std::string::npos) return std::nullopt;
  std::string line = pending_.substr(0, end);
  pending_.erase(0, end + 1);
  return line;
}

}  // namespace vantrel::cmd::window_protocol
