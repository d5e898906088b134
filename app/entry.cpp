#include "app/entry.h"

#include <windows.h>
#include <shellapi.h>

#include "app/driver.h"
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

constexpr int exitSuccess = 0;
constexpr int exitFailure = 1;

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
    const std::function<bool()>* work;
    bool succeeded = false;
};

DWORD WINAPI workerMain(void* parameter) {
    auto* context = static_cast<WorkerContext*>(parameter);
    context->succeeded = (*context->work)();
    return 0;
}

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

RunMode runModeOf(const wchar_t* commandLine, std::string_view self, std::string_view install) {
    int count = 0;
    LPWSTR* args = WINAPI_PROC("shell32.dll", CommandLineToArgvW)(commandLine, &count).value_or(nullptr);
    if (args == nullptr) {
        return RunMode::install;
    }
    RunMode mode = RunMode::install;
    if (count >= 2 && equalsFoldedAscii(args[1], "/uninstall")) {
        mode = RunMode::uninstall;
    } else if (count == 1 && isInstalledUninstaller(self, install)) {
        mode = RunMode::askThenUninstall;
    }
    LocalFree(args);
    return mode;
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

std::optional<RunLock> takeRunLockOrTell(std::string_view title) {
    // The folder the driver and the uninstall mode work on. Without
    // LOCALAPPDATA there is none: the install run then stops before it makes
    // anything, and the uninstall mode removes no program files; such runs
    // still exclude one another through the lock of the empty name.
    Expected<std::optional<RunLock>> lock = takeRunLock(installDirectoryFromEnvironment());
    if (!lock) {
        messageBox(title, lock.error().message(), MB_ICONERROR | MB_OK);
        return std::nullopt;
    }
    if (!*lock) {
        messageBox(title, runLockBusyText, MB_ICONERROR | MB_OK);
        return std::nullopt;
    }
    return std::move(*lock);
}

int runInstallerWindow(const std::function<bool()>& work) {
    if (Status error = createUI()) {
        messageBox(installerTitle, error->message(), MB_ICONERROR | MB_OK);
        return exitFailure;
    }

    // A close asks from the first message on: until the run begins its
    // placement, stopping is safe.
    offerStop();
    WorkerContext context{&work};
    UniqueHandle worker(CreateThread(nullptr, 0, workerMain, &context, 0, nullptr));
    if (!worker) {
        messageBox(installerTitle, lastError().message(), MB_ICONERROR | MB_OK);
        return exitFailure;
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
    return context.succeeded ? exitSuccess : exitFailure;
}

}  // namespace korva
