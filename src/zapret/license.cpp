#include "zapret/license.h"

#include "base/files.h"

namespace vantrel::zapret {
namespace {

constexpr mode_t kLicenseMode = 0644;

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
    "together with its strategy files and host lists, downloaded by Vantrel VPN from\n"
    "the public releases of the build and checked against the published SHA-256\n"
    "digest before installation. Vantrel VPN does not change any of these files.\n"
    "\n"
    "The engine captures and reinjects network packets through a packet-capture\n"
    "driver that is shipped in the bin folder next to it. That driver is separate\n"
    "software with its own authors, and it is distributed under its own licence\n"
    "terms, which are not those above: see the licence files that accompany the\n"
    "driver in the bin folder. The driver is loaded by the engine while the engine\n"
    "runs with administrator rights and is unloaded when the engine stops.\n";

}  // namespace

std::string_view licenseText() { return kLicense; }

base::Error writeLicense(const std::string& folder) {
  return base::WriteFileAtomic(base::JoinPath(folder, kLicenseFile), kLicense, kLicenseMode);
}

}  // namespace vantrel::zapret
