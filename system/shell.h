// Shortcuts, the uninstall entry and the start of the installed application.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korva {

inline constexpr std::string_view uninstallKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KorvaLendo";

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

// The shortcuts and the uninstall entry of the application in `install`,
// whose program files take `placedBytes` bytes.
Status installShellIntegration(const std::string& install, uint64_t placedBytes);
Status launch(const std::string& install);

}  // namespace korva
