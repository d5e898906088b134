// Shortcuts, the uninstall entry and the start of the installed application.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korva {

inline constexpr std::string_view uninstallKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KorvaLendo";

// The shortcut paths formed from USERPROFILE and APPDATA ("" when the variable
// is empty).
std::string desktopShortcutPath();
std::string startMenuShortcutPath();

// Doubles every quote character that ends a PowerShell single-quoted string.
std::string quotePowerShellLiteral(std::string_view text);

Status installShellIntegration(const std::string& install);
Status launch(const std::string& install);

}  // namespace korva
