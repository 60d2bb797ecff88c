// The part of the shell helpers that its tests reach directly.
#pragma once

#include <windows.h>

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::winsys {

// A registry key that may hold the web view runtime's version in its value "pv".
struct RegistryPlace {
  HKEY root;
  std::string_view path;
};

// OpenExternal with `opener` in Explorer's place: tests give a program that records its arguments.
base::Error openExternal(std::string_view target, const std::wstring& opener);

// The first version found at `places`, in order; a place without one, with an empty one or with
// "0.0.0.0" (an unfinished installation) is skipped. Empty when none has one.
std::string webView2Version(std::span<const RegistryPlace> places);

}  // namespace vantrel::winsys
