// The entry point: the run mode from the command line, the window's message
// loop and the worker that runs the install driver.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "app/run_lock.h"

namespace korva {

// True when the first argument after the program's name equals "/uninstall"
// under Unicode simple case folding.
bool isUninstallCommand(const wchar_t* commandLine);

// How a run goes, from its command line and where the running executable
// stands.
enum class RunMode {
    install,
    uninstall,
    // The install folder's own uninstaller, started without arguments (a
    // double-click in the folder): the user is asked first.
    askThenUninstall,
};

// Whether `self` is the uninstaller of the install folder `install`: the
// same file by volume serial and file ID (base/files/fs.h sameFile), or, where
// that cannot be read, the two paths compared as the file system compares
// names (base/files/fs.h comparedName, as the run lock does). Never when either is
// empty.
bool isInstalledUninstaller(std::string_view self, std::string_view install);

// "/uninstall" first: the uninstall mode; no argument at all, started as the
// installed uninstaller: ask first; anything else: the install.
RunMode runModeOf(const wchar_t* commandLine, std::string_view self, std::string_view install);

// The question before the installed uninstaller, started without arguments,
// removes anything: one box without owner, before any window is made.
enum class Answer { yes, no, notAsked };
inline constexpr std::string_view uninstallQuestion = "Wil je KorvaLendo van deze computer verwijderen?";
Answer askToUninstall();

// Compares a UTF-16 text with a lower-case ASCII text under Unicode simple
// case folding.
bool equalsFoldedAscii(std::wstring_view text, std::string_view lowerAscii);

// Takes the run lock of the install folder that LOCALAPPDATA names (see
// app/run_lock.h). When another run holds it, or it cannot be taken, shows
// one message box without owner under `title` (the busy text, or the
// system's error text; flags 16) and returns nothing: the caller then ends
// with exit code 1 without a window and without changing anything.
std::optional<RunLock> takeRunLockOrTell(std::string_view title);

// Builds the window, lets its close ask whether to stop (ui/window.h
// offerStop), runs `work` on a worker beside the message loop, and
// returns once the loop has ended and the worker has finished. The result is
// the process exit code: 0 when `work` succeeded, 1 when it failed or the
// window could not be made.
int runInstallerWindow(const std::function<bool()>& work);

}  // namespace korva
