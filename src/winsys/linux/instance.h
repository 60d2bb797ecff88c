// Where the single instance keeps its files: the lock and the socket of show requests.
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"

namespace vantrel::winsys {

// $XDG_RUNTIME_DIR when it holds an absolute path; else /tmp/vantrelvpn-<uid>, made private when
// missing (see ensurePrivateFolder).
base::Result<std::string> instanceFolder();

// `path` as a folder only this user can enter: made with mode 0700 when missing; one that exists
// must be a folder (not a link) of this user that no one else may enter, since a folder another
// user prepared could hand this one's requests to a stranger.
base::Error ensurePrivateFolder(const std::string& path);

}  // namespace vantrel::winsys
