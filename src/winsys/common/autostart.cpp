#include "winsys/common/autostart.h"

namespace vantrel::winsys {
namespace {

// One argument of an Exec line, quoted: inside double quotes the characters " ` $ and \ need a
// backslash before them.
std::string QuoteExecArgument(std::string_view argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// An Exec value as a desktop-entry string: backslashes and control characters get the string
// escapes (readers undo these before the quoting above), and "%" is doubled so that no part of
// the path reads as a field code.
std::string EscapeExecValue(std::string_view exec) {
  std::string escaped;
  for (char c : exec) {
    switch (c) {
      case '\\': escaped += "\\\\"; break;
      case '\n': escaped += "\\n"; break;
      case '\t': escaped += "\\t"; break;
      case '\r': escaped += "\\r"; break;
      case '%': escaped += "%%"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

}  // namespace

std::string autostartCommand(std::string_view program) { return "\"" + std::string(program) + "\" -background"; }

std::string autostartDesktopEntry(std::string_view program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Vantrel VPN\n"
         "Exec=" + EscapeExecValue(QuoteExecArgument(program)) + " -background\n"
         "Terminal=false\n";
}

}  // namespace vantrel::winsys
