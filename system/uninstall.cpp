#include "system/uninstall.h"

#include <windows.h>

#include <string>

#include "base/env.h"
#include "base/fs.h"
#include "base/paths.h"
#include "payload/release_rules.h"
#include "system/checks.h"
#include "system/process.h"
#include "system/shell.h"
#include "ui/report.h"

namespace korva {

namespace {

constexpr std::string_view runningText = "Sluit KorvaLendo eerst volledig af.";
constexpr std::string_view doneTitle = "KorvaLendo verwijderd";
constexpr std::string_view doneText =
    "KorvaLendo is verwijderd. Je lokale administratie, backups en herstelgegevens zijn bewust niet "
    "verwijderd.";

// Every removal of this mode is attempted and its failure passed over: what
// stays (a missing file, a file in use) does not stop the others, and the
// closing message is the same whatever was removed. An empty path (its
// location could not be formed) is not tried at all.
void removeQuietly(const std::string& path) {
    if (!path.empty()) {
        ignoreFailure(removePath(path));
    }
}
void removeTreeQuietly(const std::string& path) {
    if (!path.empty()) {
        ignoreFailure(removeAll(path));
    }
}

}  // namespace

bool uninstall() {
    // An empty LOCALAPPDATA locates no install directory: the program files
    // are then passed over rather than looked for in the current directory.
    std::string install = installDirectoryFromEnvironment();

    // An error of the check counts as not running.
    if (auto running = appRunning(); running && *running) {
        messageBox(uninstallTitle, runningText, MB_ICONERROR | MB_OK);
        return false;
    }

    removeShellIntegration();

    std::string self = executablePath().value_or(std::string());

    if (!install.empty()) {
        for (std::string_view name : requiredReleaseFiles) {
            removeQuietly(joinPath({install, name}));
        }
        removeTreeQuietly(joinPath({install, "Resources"}));
    }

    messageBox(doneTitle, doneText, MB_ICONINFORMATION | MB_OK);

    // Removes the own file once this process has ended; nothing waits for it,
    // and a failure to start it leaves only the uninstaller's own file.
    std::string script =
        "Start-Sleep -Seconds 2; Remove-Item -LiteralPath '" + quotePowerShellLiteral(self) + "' -Force";
    ignoreFailure(startProcess("powershell.exe",
                               {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command", script},
                               StartOptions{}));
    return true;
}

}  // namespace korva
