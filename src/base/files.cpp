/*
 * Splits and joins paths, tells whether an error means a taken name, and moves AppendFile objects.
 * The path functions work on text alone: they never look at the disk or resolve "..". Only the set
 * of separators depends on the platform.
 */
#include "base/files.h"

#include <utility>

#include "base/system.h"

namespace vantrel::base {
namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
bool IsSeparator(char c) { return c == '\\' || c == '/'; }
#else
constexpr char kSeparator = '/';
bool IsSeparator(char c) { return c == '/'; }
#endif

}  // namespace

bool IsExist(const Error& err) {
  const auto* sys = err.As<SysError>();
  return sys != nullptr && IsExistCode(sys->code);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && !IsSeparator(out.back())) out += kSeparator;
  out += name;
  return out;
}

std::string DirName(std::string_view path) {
  size_t slash = path.size();
  while (slash > 0 && !IsSeparator(path[slash - 1])) --slash;
  if (slash == 0) return ".";
  // dir still ends in its separators here: "a//b" gives "a//", which is cut to "a", while "/x"
  // keeps its single "/".
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && IsSeparator(dir.back())) dir.remove_suffix(1);
  return std::string(dir);
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && IsSeparator(path.back())) path.remove_suffix(1);
  if (path.empty()) return ".";
  size_t slash = path.size();
  while (slash > 0 && !IsSeparator(path[slash - 1])) --slash;
  if (slash == path.size()) return std::string(path);  // only separators: the root
  return std::string(path.substr(slash));
}

// The source is left without a handle, so its destructor cannot close the file a second time.
AppendFile::AppendFile(AppendFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)), owned_(std::exchange(other.owned_, false)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    // The file held so far must be closed before its handle is overwritten, or the descriptor
    // would leak.
    Close();
    handle_ = std::exchange(other.handle_, kNoHandle);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

AppendFile::~AppendFile() { Close(); }

}  // namespace vantrel::base
