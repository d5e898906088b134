#include <windows.h>

#include "app/driver.h"
#include "app/entry.h"
#include "base/env.h"
#include "system/shell.h"
#include "system/uninstall.h"
#include "ui/window.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // Libraries load from the Windows system directory only: never from the
    // folder the installer was started from, nor from the current directory.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    // Before any window or box: each drawn at its screen's own scaling.
    korva::declareDpiAwareness();

    // This initial thread is the UI thread for the whole run: it makes every
    // window and runs the message loop.
    korva::RunMode mode = korva::runModeOf(GetCommandLineW(), korva::executablePath().value_or(std::string()),
                                           korva::installDirectoryFromEnvironment());
    if (mode == korva::RunMode::askThenUninstall) {
        // A double-click on the installed uninstaller: asked before anything
        // else, and "yes" goes on as "/uninstall" does. A box that cannot be
        // shown removes nothing.
        switch (korva::askToUninstall()) {
            case korva::Answer::yes:
                break;
            case korva::Answer::no:
                return 0;
            case korva::Answer::notAsked:
                return 1;
        }
    }
    const bool uninstallMode = mode != korva::RunMode::install;
    // One run at a time per install folder: taken before any window is made
    // or anything removed, and held until the process ends, through the
    // pause and the start of the application.
    std::optional<korva::RunLock> runLock =
        korva::takeRunLockOrTell(uninstallMode ? korva::uninstallTitle : korva::installerTitle);
    if (!runLock) {
        return 1;
    }
    if (uninstallMode) {
        // Refused because KorvaLendo runs, it removed nothing: a failure.
        return korva::uninstall() ? 0 : 1;
    }
    return korva::runInstallerWindow([] {
        // Made on the worker, once the window is shown: the machine checks
        // and the archive's digest that the steps start at once would
        // otherwise compete with the window's start-up for the processors.
        korva::DriverSteps steps = korva::realDriverSteps();
        return korva::runInstall(steps);
    });
}
