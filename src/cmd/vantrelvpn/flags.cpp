/*
 * Turns the argument list into a Flags value and prints the usage listing, both driven by one
 * table of flag descriptions. ParseFlags looks each name up there and writes through the row's
 * member pointer, so a new flag of an existing kind needs only a field and a row. Parsing ends at
 * the first error, help request or non-flag argument.
 */
#include "cmd/vantrelvpn/flags.h"

#include <algorithm>
#include <array>

#include <vantrel/build_settings.h>

#include "base/error.h"

namespace vantrel::cmd {
namespace {

// Each row sets one member pointer: toggle for a switch, otherwise text or list. ParseFlags relies
// on this and follows toggle or text without a null check.
struct FlagSpec {
  std::string_view name;
  std::string_view help;
  bool is_switch;
  std::string Flags::*text = nullptr;
  bool Flags::*toggle = nullptr;
  std::vector<std::string> Flags::*list = nullptr;  // a text flag that may be repeated
};

// Kept in alphabetical order: the usage listing prints them in this order.
const std::array<FlagSpec, 7> kFlagSpecs = {{
    {"api", "адрес бэкенда (переопределяет сборочный)", false, &Flags::api},
    {"api-fallback", "запасные адреса бэкенда через запятую", false, &Flags::api_fallback},
    {"background", "запуститься в трей, без окна", true, nullptr, &Flags::background},
    {"elevated-env", "служебный: папка сеанса человека, запросившего повышение (ИМЯ=путь), по одной на флаг", false,
     nullptr, nullptr, &Flags::elevated_env},
    {"elevated-from", "служебный: SID учётной записи, из-под которой запросили повышение", false,
     &Flags::elevated_from},
    {"log-level", "уровень логов ядра: warn или info", false, &Flags::log_level},
    {"version", "показать версию и выйти", true, nullptr, &Flags::version},
}};

const FlagSpec* FindSpec(std::string_view name) {
  auto it = std::find_if(kFlagSpecs.begin(), kFlagSpecs.end(), [&](const FlagSpec& spec) { return spec.name == name; });
  return it == kFlagSpecs.end() ? nullptr : &*it;
}

// The boolean words the flag syntax accepts.
int ParseBool(std::string_view value) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (value == yes) return 1;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (value == no) return 0;
  }
  // Neither word list matched, as with "maybe" or the empty value of "-background=", and the
  // caller reports an error.
  return -1;
}

// Starts from a fresh result, so flags read before the error are not passed on.
ParsedFlags Failure(std::string error) {
  ParsedFlags parsed;
  parsed.outcome = ParsedFlags::Outcome::kError;
  parsed.error = std::move(error);
  return parsed;
}

}  // namespace

ParsedFlags ParseFlags(const std::vector<std::string>& args) {
  ParsedFlags parsed;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone and non-flags end the flags
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the flags and is dropped
      ++i;
      break;
    }
    std::string_view body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Failure(base::Format("bad flag syntax: %s", {arg}));
    }
    std::string_view name = body;
    std::string_view value;
    bool has_value = false;
    // Only the first '=' splits, so "-elevated-env=HOME=/home/a" keeps "HOME=/home/a" whole as its
    // value.
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }

    const FlagSpec* spec = FindSpec(name);
    if (spec == nullptr) {
      // Looked up after the table, since help has no row and so does not appear in the usage
      // listing.
      if (name == "h" || name == "help") {
        parsed.outcome = ParsedFlags::Outcome::kHelp;
        return parsed;
      }
      return Failure(base::Format("flag provided but not defined: -%s", {name}));
    }
    if (spec->is_switch) {
      int on = has_value ? ParseBool(value) : 1;
      if (on < 0) return Failure(base::Format("invalid boolean value %q for -%s: parse error", {value, name}));
      parsed.flags.*(spec->toggle) = on == 1;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return Failure(base::Format("flag needs an argument: -%s", {name}));
      // The next word is taken whatever it looks like: "-log-level --" sets the level to "--" and
      // does not end the flags.
      value = args[++i];
    }
    if (spec->list != nullptr) {
      (parsed.flags.*(spec->list)).emplace_back(value);
    } else {
      parsed.flags.*(spec->text) = std::string(value);
    }
  }
  // Here i is the first unconsumed argument: past a terminating "--", but still on "-" or
  // "file.txt", which therefore stay in rest.
  parsed.flags.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return parsed;
}

std::string Usage(std::string_view program) {
  // A default-constructed Flags supplies the defaults shown, so the listing follows the
  // initializers in the struct.
  const Flags defaults;
  std::string out = base::Format("Usage of %s:\n", {program});
  for (const FlagSpec& spec : kFlagSpecs) {
    out += "  -";
    out += spec.name;
    if (spec.list != nullptr) {
      out += " value";
    } else if (!spec.is_switch) {
      out += " string";
    }
    out += "\n    \t";
    out += spec.help;
    if (spec.text != nullptr) {
      const std::string& fallback = defaults.*(spec.text);
      if (!fallback.empty()) out += base::Format(" (default %q)", {fallback});
    }
    out += '\n';
  }
  return out;
}

std::string VersionLine() { return base::Format("Vantrel VPN для Windows %s", {settings::kVersion}); }

}  // namespace vantrel::cmd
