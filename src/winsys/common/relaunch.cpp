#include "winsys/common/relaunch.h"

#include "base/text.h"

namespace vantrel::winsys {
namespace {

bool IsBackgroundFlag(std::string_view argument) { return argument == "-background" || argument == "--background"; }

bool IsElevatedFromFlag(std::string_view argument) {
  return argument == "-elevated-from" || argument == "--elevated-from";
}

bool IsElevatedFromWithValue(std::string_view argument) {
  return argument.starts_with("-elevated-from=") || argument.starts_with("--elevated-from=");
}

}  // namespace

std::string quoteArgument(std::string_view argument) {
  if (argument.empty()) return "\"\"";
  if (argument.find_first_of(" \t\"") == std::string_view::npos) return std::string(argument);
  // A run of backslashes is literal unless a quote follows it; then each one must be doubled, or
  // the quote is read as escaped (the closing one too, which would join the next argument).
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  return quoted;
}

std::vector<std::string> relaunchArgumentList(const std::vector<std::string>& arguments, std::string_view sid) {
  std::vector<std::string> kept;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (IsBackgroundFlag(argument) || IsElevatedFromWithValue(argument)) continue;
    if (IsElevatedFromFlag(argument)) {
      ++i;  // its value goes with it
      continue;
    }
    kept.push_back(argument);
  }
  if (!sid.empty()) {
    kept.emplace_back("-elevated-from");
    kept.emplace_back(sid);
  }
  return kept;
}

std::string relaunchArguments(const std::vector<std::string>& arguments, std::string_view sid) {
  std::vector<std::string> quoted;
  for (const std::string& argument : relaunchArgumentList(arguments, sid)) quoted.push_back(quoteArgument(argument));
  return base::Join(quoted, " ");
}

}  // namespace vantrel::winsys
