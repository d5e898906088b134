#include "app/entry.h"

#include <windows.h>
#include <shellapi.h>

#include "app/arguments.h"
#include "app/driver.h"
#include "app/run_log.h"
#include "base/env.h"
#include "base/files/fs.h"
#include "base/handle.h"
#include "base/paths.h"
#include "base/winapi.h"
#include "system/shell.h"
#include "system/uninstall.h"
#include "ui/report.h"
#include "ui/window.h"

namespace korva {

namespace {

// The simple case folding of one UTF-16 unit, as far as it can end on an
// ASCII letter: A-Z, U+017F LATIN SMALL LETTER LONG S (to s) and U+212A
// KELVIN SIGN (to k) are the only code points that fold onto ASCII.
wchar_t foldTowardAscii(wchar_t c) {
    if (c >= L'A' && c <= L'Z') return static_cast<wchar_t>(c - L'A' + L'a');
    if (c == 0x017F) return L's';
    if (c == 0x212A) return L'k';
    return c;
}

// One message to its window procedure. The results tell nothing.
void dispatch(const MSG& msg) {
    ignoreFailure(WINAPI_PROC("user32.dll", TranslateMessage)(&msg));
    ignoreFailure(WINAPI_PROC("user32.dll", DispatchMessageW)(&msg));
}

struct WorkerContext {
    const std::function<Outcome()>* work;
    Outcome outcome = Outcome::failed;
};

DWORD WINAPI workerMain(void* parameter) {
    auto* context = static_cast<WorkerContext*>(parameter);
    context->outcome = (*context->work)();
    return 0;
}

void showBox(std::string_view title, std::string_view text, uintptr_t flags) { messageBox(title, text, flags); }

// Keeps handling the UI thread's messages until the worker has ended: the
// worker's window calls are carried out here, and a close by the user must
// not end the process while files are being placed or restored.
void drainUntilEnded(HANDLE worker) {
    MSG msg;
    for (;;) {
        Expected<DWORD> wait =
            WINAPI_PROC("user32.dll", MsgWaitForMultipleObjects)(1, &worker, FALSE, INFINITE, QS_ALLINPUT);
        if (!wait || *wait != WAIT_OBJECT_0 + 1) {
            return;  // the worker ended (or waiting failed)
        }
        while (WINAPI_PROC("user32.dll", PeekMessageW)(&msg, nullptr, 0, 0, PM_REMOVE).value_or(FALSE)) {
            if (msg.message == WM_QUIT) {
                continue;
            }
            dispatch(msg);
        }
    }
}

}  // namespace

bool equalsFoldedAscii(std::wstring_view text, std::string_view lowerAscii) {
    if (text.size() != lowerAscii.size()) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        if (foldTowardAscii(text[i]) != static_cast<wchar_t>(lowerAscii[i])) {
            return false;
        }
    }
    return true;
}

bool isUninstallCommand(const wchar_t* commandLine) {
    return runModeOf(commandLine, {}, {}) == RunMode::uninstall;
}

bool isInstalledUninstaller(std::string_view self, std::string_view install) {
    if (self.empty() || install.empty()) {
        return false;
    }
    // The same file by its volume and file ID, however the process was
    // started: by an 8.3 alias, another letter case, a "\\?\" prefix, through
    // a junction or a substituted drive. Where the file system cannot tell,
    // the two paths compared as names.
    const std::string installed = joinPath({install, uninstallerName});
    if (sameFile(self, installed)) {
        return true;
    }
    Expected<std::wstring> runningName = comparedName(self);
    Expected<std::wstring> installedName = comparedName(installed);
    return runningName && installedName && *runningName == *installedName;
}

namespace {

RunMode runModeOf(const Arguments& args, std::string_view self, std::string_view install) {
    if (args.uninstall) {
        return RunMode::uninstall;
    }
    if (args.count == 0 && isInstalledUninstaller(self, install)) {
        return RunMode::askThenUninstall;
    }
    return RunMode::install;
}

}  // namespace

RunMode runModeOf(const wchar_t* commandLine, std::string_view self, std::string_view install) {
    return runModeOf(parseArguments(commandLine), self, install);
}

Answer askToUninstall() {
    switch (messageBox(uninstallTitle, uninstallQuestion, MB_YESNO | MB_ICONQUESTION)) {
        case IDYES:
            return Answer::yes;
        case 0:
            return Answer::notAsked;
        default:
            return Answer::no;
    }
}

std::expected<RunLock, Outcome> takeRunLockOrTell(std::string_view title, const Tell& tell) {
    // The folder the driver and the uninstall mode work on. Without
    // LOCALAPPDATA there is none: the install run then stops before it makes
    // anything, and the uninstall mode removes no program files; such runs
    // still exclude one another through the lock of the empty name.
    Expected<std::optional<RunLock>> lock = takeRunLock(installDirectoryFromEnvironment());
    if (!lock) {
        tell(title, lock.error().message(), MB_ICONERROR | MB_OK);
        return std::unexpected(Outcome::failed);
    }
    if (!*lock) {
        tell(title, runLockBusyText, MB_ICONERROR | MB_OK);
        return std::unexpected(Outcome::anotherRun);
    }
    return std::move(**lock);
}

Outcome runInstallerWindow(const std::function<Outcome()>& work, const WindowRules& rules, const Tell& given) {
    const Tell& tell = given ? given : Tell(showBox);
    if (Status error = createUI(rules.shown)) {
        tell(installerTitle, error->message(), MB_ICONERROR | MB_OK);
        return Outcome::failed;
    }

    // A close stops the run from the first message on, asking first where
    // someone watches: until the run begins its placement, stopping is safe.
    closeAsksFirst(rules.closeAsks);
    offerStop();
    WorkerContext context{&work};
    UniqueHandle worker(CreateThread(nullptr, 0, workerMain, &context, 0, nullptr));
    if (!worker) {
        tell(installerTitle, lastError().message(), MB_ICONERROR | MB_OK);
        return Outcome::failed;
    }

    MSG msg{};
    for (;;) {
        // -1 (failed) like a missing procedure: the loop ends.
        BOOL result = WINAPI_PROC("user32.dll", GetMessageW)(&msg, nullptr, 0, 0).value_or(-1);
        if (static_cast<int32_t>(result) <= 0) {
            break;
        }
        dispatch(msg);
    }

    drainUntilEnded(worker.get());
    return context.outcome;
}

int runFromCommandLine(const wchar_t* commandLine,
                       const std::function<Outcome(const Presentation&, bool startApplication)>& installerRun) {
    const Arguments args = parseArguments(commandLine);
    // Nobody watches an unattended run to notice a typo: it does nothing.
    if (args.unattended() && args.unknown) {
        return exitCodeOf(Outcome::badArguments);
    }
    const std::string install = installDirectoryFromEnvironment();
    const std::string_view title = args.uninstall ? uninstallTitle : installerTitle;

    Presentation presentation;
    presentation.window = args.showsWindow();
    presentation.boxes = !args.unattended();
    // The log comes first: a run told to keep one does nothing without it.
    std::optional<RunLog> log;
    if (args.log) {
        Expected<RunLog> opened = RunLog::open(*args.log, install, tempDirectory().value_or(std::string()));
        if (!opened) {
            if (presentation.boxes) {
                messageBox(title, opened.error().message(), MB_ICONERROR | MB_OK);
            }
            return exitCodeOf(Outcome::badArguments);
        }
        log.emplace(std::move(*opened));
        presentation.log = &*log;
    }
    const Tell tell = [&presentation](std::string_view boxTitle, std::string_view text, uintptr_t flags) {
        if (presentation.log != nullptr) {
            presentation.log->line(text);
        }
        if (presentation.boxes) {
            messageBox(boxTitle, text, flags);
        }
    };
    auto end = [&](Outcome outcome) {
        int code = exitCodeOf(outcome);
        if (log) {
            log->finish(code);
        }
        return code;
    };

    if (args.help) {
        tell(title, helpText(), MB_ICONINFORMATION | MB_OK);
        return end(Outcome::done);
    }

    RunMode mode = runModeOf(args, executablePath().value_or(std::string()), install);
    if (mode == RunMode::askThenUninstall) {
        // A double-click on the installed uninstaller: asked before anything
        // else, and "yes" goes on as "/uninstall" does. A box that cannot be
        // shown removes nothing.
        switch (askToUninstall()) {
            case Answer::yes:
                break;
            case Answer::no:
                return end(Outcome::stoppedByUser);
            case Answer::notAsked:
                return end(Outcome::failed);
        }
    }
    const bool uninstallMode = mode != RunMode::install;
    // One run at a time per install folder: taken before any window is made
    // or anything removed, and held until the process ends, through the
    // pause and the start of the application.
    std::expected<RunLock, Outcome> runLock = takeRunLockOrTell(uninstallMode ? uninstallTitle : installerTitle, tell);
    if (!runLock) {
        return end(runLock.error());
    }
    if (uninstallMode) {
        // Refused because KorvaLendo runs, it removed nothing.
        return end(uninstall(tell) ? Outcome::done : Outcome::programRunning);
    }
    WindowRules rules;
    rules.shown = presentation.window;
    rules.closeAsks = !args.unattended();
    // Nothing is started after an unattended install: whoever started the
    // installer decides what comes next.
    return end(runInstallerWindow([&] { return installerRun(presentation, !args.unattended()); }, rules, tell));
}

}  // namespace korva
