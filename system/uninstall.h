// The uninstall mode.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/files/fs.h"
#include "ui/report.h"

namespace korva {

// The title of the uninstall mode's message boxes of failure.
inline constexpr std::string_view uninstallTitle = "KorvaLendo verwijderen";

// The delayed self-removal's PowerShell script: after a pause of two seconds
// it removes the file at `path` only while that is still the file that ran,
// of the same size and last-write time (`identity`, read before the
// command starts). A newer uninstaller that a reinstall put there stays.
std::string selfRemovalScript(std::string_view path, const FileIdentity& identity);

// The uninstall mode, telling through `tell` (its boxes have no owner). False when it refused because
// the application runs and removed nothing; true on every other way out,
// whatever it could remove.
[[nodiscard]] bool uninstall(const Tell& tell);

}  // namespace korva
