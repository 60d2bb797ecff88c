// Error numbers that tests expect from the system: errno here, Win32 error codes on Windows.
#pragma once

#ifndef _WIN32
#include <cerrno>
#endif

namespace vantrel::base::test_codes {

#ifdef _WIN32
inline constexpr int kNotFound = 2;       // ERROR_FILE_NOT_FOUND
inline constexpr int kAccessDenied = 5;   // ERROR_ACCESS_DENIED
inline constexpr int kFolderAsFile = 5;   // opening or replacing a folder as a file: access denied
inline constexpr int kNotAFolder = 267;   // ERROR_DIRECTORY
#else
inline constexpr int kNotFound = ENOENT;
inline constexpr int kAccessDenied = EACCES;
inline constexpr int kFolderAsFile = EISDIR;
inline constexpr int kNotAFolder = ENOTDIR;
#endif

}  // namespace vantrel::base::test_codes
