/*
 * Keeps the licence notice of an engine build as text compiled into the program and writes it to
 * disk as one file in a given folder. The accessor and the writer share one constant, so the text
 * handed to callers and the text on disk are the same. Nothing is kept between calls, and the
 * outcome of a write reaches the caller only as the returned error.
 */
#include "zapret/license.h"

#include "base/files.h"

namespace vantrel::zapret {
namespace {

// Octal, by the leading 0: the owner reads and writes (6), the group and others only read (4).
constexpr mode_t kLicenseMode = 0644;

// Adjacent literals join at compile time, so each line must carry its own newline. The closing
// notes state installation rules (the 64 MiB limit, the digest check) and the name LICENSE.txt, so
// a change to any of these has to be repeated here.
constexpr std::string_view kLicense =
    "MIT License\n"
    "\n"
    "Copyright (c) the zapret authors and contributors\n"
    "Copyright (c) the authors of the Windows build of zapret\n"
    "\n"
    "Permission is hereby granted, free of charge, to any person obtaining a copy\n"
    "of this software and associated documentation files (the \"Software\"), to deal\n"
    "in the Software without restriction, including without limitation the rights\n"
    "to use, copy, modify, merge, publish, distribute, sublicense, and/or sell\n"
    "copies of the Software, and to permit persons to whom the Software is\n"
    "furnished to do so, subject to the following conditions:\n"
    "\n"
    "The above copyright notice and this permission notice shall be included in all\n"
    "copies or substantial portions of the Software.\n"
    "\n"
    "THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR\n"
    "IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,\n"
    "FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE\n"
    "AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER\n"
    "LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,\n"
    "OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE\n"
    "SOFTWARE.\n"
    "\n"
    "Notes on this build\n"
    "\n"
    "This folder holds a Windows build of the zapret DPI bypass engine (bin\\winws.exe)\n"
    "together with its strategy files and host lists. Vantrel VPN downloaded it from\n"
    "the public releases of the build, from an address on the release site only, and\n"
    "unpacked it here without changing the content of any of its files; it wrote this\n"
    "LICENSE.txt in place of one the archive may have carried.\n"
    "\n"
    "When the release published a SHA-256 digest of the archive, the download was\n"
    "checked against it before installation. A release that publishes no digest is\n"
    "installed without that check: its archive only has to come from the release\n"
    "site, be at most 64 MiB and hold the expected layout.\n"
    "\n"
    "The engine captures and reinjects network packets through a packet-capture\n"
    "driver that comes with the build. That driver is separate software by other\n"
    "authors: the licence above does not cover it, its own terms do. The engine\n"
    "loads the driver, which needs administrator rights.\n";

}  // namespace

// The view points at static storage, so it stays valid for the whole run.
std::string_view licenseText() { return kLicense; }

base::Error writeLicense(const std::string& folder) {
  return base::WriteFileAtomic(base::JoinPath(folder, kLicenseFile), kLicense, kLicenseMode);
}

}  // namespace vantrel::zapret
