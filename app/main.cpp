#include <windows.h>

#include "app/driver.h"
#include "app/entry.h"
#include "ui/window.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // Libraries load from the Windows system directory only: never from the
    // folder the installer was started from, nor from the current directory.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    // Before any window or box: each drawn at its screen's own scaling.
    korva::declareDpiAwareness();

    // This initial thread is the UI thread for the whole run: it makes every
    // window and runs the message loop.
    return korva::runFromCommandLine(
        GetCommandLineW(), [](const korva::Presentation& presentation, bool startApplication) {
            // Made on the worker, once the window is made: the machine checks
            // and the archive's digest that the steps start at once would
            // otherwise compete with the window's start-up for the processors.
            korva::DriverSteps steps = korva::realDriverSteps(presentation, startApplication);
            return korva::runInstall(steps);
        });
}
