// The checks of the machine made before anything changes on disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korva {

// The programs of the release. Any of them running from this user's session
// holds program files that the install and the uninstall mode must replace or
// remove; the application comes first.
inline constexpr std::string_view releasePrograms[] = {"KorvaLendo.exe", "KorvaLendo.UpdateAgent.exe",
                                                       "KorvaLendo.UpdateHost.exe"};

// The user who runs the installer, as tasklist.exe's USERNAME filter takes
// it: "<domain>\<user>" (GetUserNameExW, NameSamCompatible). Nothing when the
// system cannot tell.
std::optional<std::string> currentUserName();

// The arguments of the one tasklist.exe run: the processes of `user`, or,
// without a user, of every user; without a header; as CSV, whose first field
// is the image name, quoted, whatever it holds.
std::vector<std::string> taskListArguments(const std::optional<std::string>& user);

// The first of releasePrograms that tasklist.exe's CSV answer lists, image
// names compared as Windows compares names; nothing when it lists none.
Expected<std::optional<std::string>> runningReleaseProgram(std::string_view answer);

// Which program of the release runs in this user's session, asked of
// tasklist.exe; nothing when none does. When the user's name cannot be had,
// the question is asked of every user's processes. A failed question is
// returned as an error: the install treats it as a failure, the uninstall
// mode as "not running".
Expected<std::optional<std::string>> appRunning();

// The text that asks the user to close KorvaLendo, and, when what runs is a
// helper of the release rather than the application, a sentence naming it:
// "Sluit KorvaLendo eerst volledig af. KorvaLendo.UpdateAgent.exe is nog
// actief."
std::string closeFirstText(std::string_view text, std::string_view program);

// Loads winsqlite3.dll from the system directory and probes the functions the
// application needs for databases in memory.
Status memorySQLiteAvailable();

}  // namespace korva
