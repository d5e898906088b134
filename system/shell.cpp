#include "system/shell.h"

namespace korva {

std::string desktopShortcutPath() { return {}; }
std::string startMenuShortcutPath() { return {}; }
std::string quotePowerShellLiteral(std::string_view text) { return std::string(text); }
Status installShellIntegration(const std::string&) { return {}; }
Status launch(const std::string&) { return {}; }

}  // namespace korva
