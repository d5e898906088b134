// Shortcuts, the uninstall entry and the start of the installed application.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "payload/release_rules.h"

namespace korva {

inline constexpr std::string_view uninstallKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KorvaLendo";

// The installed application's file in the install folder.
inline constexpr std::string_view applicationName = "KorvaLendo.exe";

// The uninstaller's name in the staging and install directories.
inline constexpr std::string_view uninstallerName = uninstallerFileName;

// The install folder in a LOCALAPPDATA folder: "<localAppData>\Programs\KorvaLendo".
std::string installDirectoryUnder(std::string_view localAppData);

// The install folder formed from LOCALAPPDATA ("" when the variable is empty:
// no folder is then looked for relative to the current directory).
std::string installDirectoryFromEnvironment();

// The shell's known desktop folder (FOLDERID_Desktop) as it answers now: a
// folder that stands, or the shell's error. An answer that is no absolute
// path (a value of the user's shell folders that names none) counts as no
// answer. It only reads; the installer makes no other shell call itself.
Expected<std::string> knownDesktopFolder();

// "<profile>\Desktop", where this and earlier versions put the desktop
// shortcut before they asked the shell ("" when USERPROFILE is empty).
std::string profileDesktopFolder();

// The desktop folder of this moment: the shell's answer where it gives one,
// else the profile's.
std::string chooseDesktopFolder(const Expected<std::string>& known, std::string_view profileDesktop);
std::string desktopFolder();

// The shortcut paths of this moment ("" where their folder is unknown): the
// desktop one in desktopFolder(), the Start-menu one under APPDATA.
std::string desktopShortcutPath();
std::string startMenuShortcutPath();

// The two shortcuts of one run: where its shell step makes them, formed when
// the step runs, and whether a file stood at each before it.
struct ShortcutPlaces {
    std::string desktop;
    std::string startMenu;
    bool desktopStood = false;
    bool startMenuStood = false;
};
ShortcutPlaces findShortcutPlaces();

// Doubles every quote character that ends a PowerShell single-quoted string.
std::string quotePowerShellLiteral(std::string_view text);

// The uninstall entry's EstimatedSize: bytes in KiB, rounded up, at most the
// largest REG_DWORD.
uint32_t estimatedSizeKiB(uint64_t bytes);

// The uninstall entry's InstallDate: today's local date as "YYYYMMDD".
std::string installDate();

// One child process: the program and its arguments.
struct ChildCommand {
    std::string program;
    std::vector<std::string> args;
};

// The PowerShell run that makes both shortcuts of the application in
// `install`, at the places given.
ChildCommand shortcutCommand(const std::string& install, const ShortcutPlaces& places);

// The reg.exe runs that write the uninstall entry, one per value, in the
// order of the values.
std::vector<ChildCommand> uninstallEntryCommands(const std::string& install, uint64_t placedBytes);

// Whether an earlier install's uninstall entry is taken to stand: it must then
// stay untouched until the shortcuts are made, and is never removed.
enum class EarlierInstall { none, present };

// The shortcuts, at `places`, and the uninstall entry of the application in
// `install`, whose program files take `placedBytes` bytes. The entry's values
// are written side by side; where no earlier entry stands they are written
// while the shortcuts are made, and the entry is removed again if that fails.
Status installShellIntegration(const std::string& install, const ShortcutPlaces& places, uint64_t placedBytes,
                               EarlierInstall earlier);

// What the undo of a failed run removes: the shortcut files named, and the
// uninstall entry when `entry`.
struct ShellRemoval {
    std::vector<std::string> shortcuts;
    bool entry = false;
    bool operator==(const ShellRemoval&) const = default;
};
void removeShellIntegration(const ShellRemoval& removal);

// The uninstall mode's removal: the desktop shortcut in the shell's desktop
// folder and in the profile's (where earlier versions put it), the Start-menu
// shortcut and the uninstall entry. Every failure is passed over: a shortcut
// or entry that is not there, a missing reg.exe.
void removeShellIntegration();
Status launch(const std::string& install);

}  // namespace korva
