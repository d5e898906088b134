// Shortcuts, the uninstall entry and the start of the installed application.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korva {

inline constexpr std::string_view uninstallKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KorvaLendo";

// The installed application's file in the install folder.
inline constexpr std::string_view applicationName = "KorvaLendo.exe";

// The uninstaller's name in the staging and install directories.
inline constexpr std::string_view uninstallerName = "KorvaLendo.Uninstall.exe";

// The install folder in a LOCALAPPDATA folder: "<localAppData>\Programs\KorvaLendo".
std::string installDirectoryUnder(std::string_view localAppData);

// The install folder formed from LOCALAPPDATA ("" when the variable is empty:
// no folder is then looked for relative to the current directory).
std::string installDirectoryFromEnvironment();

// The shortcut paths formed from USERPROFILE and APPDATA ("" when the variable
// is empty).
std::string desktopShortcutPath();
std::string startMenuShortcutPath();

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
// `install` (paths from the environment of the moment).
ChildCommand shortcutCommand(const std::string& install);

// The reg.exe runs that write the uninstall entry, one per value, in the
// order of the values.
std::vector<ChildCommand> uninstallEntryCommands(const std::string& install, uint64_t placedBytes);

// Whether an earlier install's application or uninstaller stood in the
// install folder before the files were placed: its uninstall entry must then
// stay untouched until the shortcuts are made, and is never removed.
enum class EarlierInstall { none, present };

// The shortcuts and the uninstall entry of the application in `install`,
// whose program files take `placedBytes` bytes. The entry's values are
// written side by side; on a first install they are written while the
// shortcuts are made, and the entry is removed again if that fails.
Status installShellIntegration(const std::string& install, uint64_t placedBytes, EarlierInstall earlier);

// Removes both shortcuts and the uninstall entry. Every failure is passed
// over: a shortcut or entry that is not there, a missing reg.exe.
void removeShellIntegration();
Status launch(const std::string& install);

}  // namespace korva
