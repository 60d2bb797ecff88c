// What an elevated start takes over from the person who asked for it. pkexec starts the program as
// root with a bare environment (no session folders, root's home; the display only where the
// program's polkit action allows it), so the person's own start passes the folders of its session
// on the command line. The elevated start checks them, then acts as that person, keeping only the
// network-admin capability (which counts as elevated), also for the programs it starts: its files,
// its instance lock and its window stay the person's, and no root process writes to a path it was
// given.
#pragma once

#include <sys/types.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace vantrel::winsys {

// The environment variables that say where the person's session keeps the client's files: the
// home, the instance folder, the autostart entry, the token key and the settings folder.
inline constexpr std::array<std::string_view, 5> kSessionVariables = {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME",
                                                                      "XDG_DATA_HOME", "LOCALAPPDATA"};

// "NAME=folder" for each session variable that holds an absolute path here: what a relaunch passes on.
std::vector<std::string> sessionToPassOn();

// The person a root process started by pkexec acts for.
struct Person {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
};

// The user number in `text` as pkexec writes it (PKEXEC_UID): plain decimal digits, no sign, no
// leading zero; nothing otherwise.
std::optional<uid_t> parseUserNumber(std::string_view text);

// One passed entry "NAME=folder", checked for `person`: a session variable, an absolute path with
// no "." or ".." in it, a folder (not a link) that `person` owns, or one still to be made in such
// a folder; the instance folder (XDG_RUNTIME_DIR) there already and closed to everyone else.
base::Error checkPassedFolder(std::string_view entry, uid_t person);

// Gives up root for `person`, keeping the network-admin capability for this process and the
// programs it starts. Only while this process has one thread (capabilities are a thread's own);
// nothing to give up when `person` is root.
base::Error becomePerson(const Person& person);

// Under pkexec (a root process given PKEXEC_UID): checks every entry of `passed`, becomes the
// person who asked and takes their session (home, name, the passed folders). True when it did;
// false for any other start, which ignores `passed`. Call before any thread exists.
base::Result<bool> takeOverAskingPersonSession(const std::vector<std::string>& passed);

}  // namespace vantrel::winsys
