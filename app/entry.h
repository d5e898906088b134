// The entry point: the run mode from the command line, the window's message
// loop and the worker that runs the install driver.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "app/outcome.h"
#include "app/run_lock.h"
#include "ui/report.h"

namespace korva {

struct Presentation;  // app/driver.h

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
// app/run_lock.h). When another run holds it, or it cannot be taken, tells
// it once through `tell` under `title` (the busy text, or the system's error
// text; flags 16, a box without owner) and returns the outcome, anotherRun
// or failed: the caller then ends without a window and without changing
// anything.
std::expected<RunLock, Outcome> takeRunLockOrTell(std::string_view title, const Tell& tell);

// How the installer window goes: shown or never shown, and whether its
// close asks before it stops the run or stops it at once.
struct WindowRules {
    bool shown = true;
    bool closeAsks = true;
};

// Builds the window, lets its close stop the run as `rules` say (ui/window.h
// offerStop), runs `work` on a worker beside the message loop, and returns
// once the loop has ended and the worker has finished. The result is what
// `work` returned, or failed when the window or the worker could not be
// made (told through `tell`, flags 16).
Outcome runInstallerWindow(const std::function<Outcome()>& work, const WindowRules& rules = {},
                           const Tell& tell = {});

// The whole process from its command line (app/arguments.h): the mode, the
// help, the log, the run lock, the question of the installed uninstaller,
// and the run. Returns the exit code (app/outcome.h). `installerRun` is the
// install driver's work, given how the run shows itself.
int runFromCommandLine(const wchar_t* commandLine,
                       const std::function<Outcome(const Presentation&, bool startApplication)>& installerRun);

}  // namespace korva
