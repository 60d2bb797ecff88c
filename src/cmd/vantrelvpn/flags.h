// The command line: seven flags in the usual flag syntax (one or two leading dashes, "-name=value" or
// "-name value" for text flags, "-name" or "-name=true|false" for switches, a repeated flag collects its
// values, parsing stops at the first argument that is not a flag or after "--").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::cmd {

struct Flags {
  std::string api;            // backend address override (ignored in release builds)
  std::string api_fallback;   // comma-separated fallback overrides
  std::string log_level = "warn";
  bool version = false;
  bool background = false;
  std::string elevated_from;  // SID of the account that asked for elevation
  std::vector<std::string> rest;  // arguments after the flags
  // "NAME=folder" of the session of the person who asked for elevation, where the system's privilege
  // prompt does not pass it on (Linux: pkexec); repeated.
  std::vector<std::string> elevated_env{};
};

struct ParsedFlags {
  enum class Outcome { kRun, kHelp, kError };
  Outcome outcome = Outcome::kRun;
  Flags flags;
  std::string error;  // for kError: what was wrong, e.g. "flag provided but not defined: -x"
};

// Parses the arguments that follow the program path.
ParsedFlags ParseFlags(const std::vector<std::string>& args);

// The listing of every flag with its help text and default, headed by "Usage of <program>:".
std::string Usage(std::string_view program);

// "Vantrel VPN для Windows <version>".
std::string VersionLine();

}  // namespace vantrel::cmd
