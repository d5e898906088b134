// Running the real installer the way a user's machine does, and watching it
// the way a user sees it.
//
// InstallerProcess starts a program with an environment block of its own:
// Wine sets LOCALAPPDATA, APPDATA, USERPROFILE and TEMP from its registry when
// a process is started from Linux, but a process started from the Windows
// side gets exactly the block it is given, so each case points the installer
// at a profile of its own.
//
// WindowLog records every change of the installer window's status line and
// progress fill, exactly, through a window hook on the installer's UI thread.
// WindowProbe reads the same window from outside, as a user sees it, and can
// save a screenshot of it (tests/support/screenshot.h) or press its close
// button when it shows a given state.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/handle.h"

namespace korva::testing {

// Changes to the test program's own environment for one child: a value sets
// the variable (an empty value keeps it, empty), nullopt removes it.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// The environment block (UTF-16, sorted without regard to letter case, with
// its closing zeros) of this process with the changes applied.
std::wstring environmentBlock(const EnvironmentChanges& changes);

class InstallerProcess {
public:
    // Starts `program` suspended, with the arguments (each put on the command
    // line as it is, after the quoted program path), in `currentDirectory`,
    // with the changed environment; resume() lets it run, once the probes
    // watch it. Fails the current test when it cannot start.
    InstallerProcess(const std::string& program, const std::vector<std::string>& args,
                     const std::string& currentDirectory, const EnvironmentChanges& environment);
    ~InstallerProcess();  // ends the process if it still runs
    InstallerProcess(const InstallerProcess&) = delete;
    InstallerProcess& operator=(const InstallerProcess&) = delete;

    bool started() const { return static_cast<bool>(process_); }
    void resume();
    DWORD id() const { return id_; }
    // The initial thread, which makes the installer's window (the UI thread).
    DWORD threadId() const { return threadId_; }
    // The exit code once the process has ended within the timeout; nothing
    // when it still runs then.
    std::optional<DWORD> wait(std::chrono::milliseconds timeout);
    // Ends the processes the installer started, and theirs, that still run:
    // after the test has ended the installer itself, a child left behind
    // (a reg.exe, a stand-in) would hold the test's output open.
    void endChildren() const;

private:
    UniqueHandle process_;
    UniqueHandle thread_;
    DWORD id_ = 0;
    DWORD threadId_ = 0;
};

// The status line of an installer window (of any process); nothing until the
// window has made it.
HWND findStatusLine(HWND installerWindow);

// The name of the environment variable that tells the hook library of
// tests/e2e/window_log where to log; the installer's environment must hold it.
inline constexpr const char* windowLogVariable = "KORVA_E2E_WINDOW_LOG";

// One state of the installer window as read: the status line's text and the
// progress fill's width in pixels.
struct ProgressState {
    std::string status;
    int fillWidth = 0;
    bool operator==(const ProgressState&) const = default;
};
void PrintTo(const ProgressState& state, std::ostream* out);

class WindowProbe {
public:
    explicit WindowProbe(DWORD processId);
    ~WindowProbe();
    WindowProbe(const WindowProbe&) = delete;
    WindowProbe& operator=(const WindowProbe&) = delete;

    // Runs `action` on the probe's thread with the installer window, once,
    // the first time the window is read in `state`, or with its status and
    // the fill moved on beyond its width (the fill moves on between the
    // steps, and a poll can miss the step's own width). Set before the run
    // reaches that state.
    void onState(const ProgressState& state, std::function<void(HWND)> action);

    // Every state read, in order, each differing from the one before.
    std::vector<ProgressState> states() const;
    // Whether the installer window was found at all.
    bool sawWindow() const;
    // The installer process it watches.
    DWORD processId() const { return processId_; }

private:
    void run();
    void poll();

    DWORD processId_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    HWND window_ = nullptr;
    HWND status_ = nullptr;
    HWND fill_ = nullptr;
    std::vector<ProgressState> states_;
    std::vector<std::pair<ProgressState, std::function<void(HWND)>>> actions_;
    std::thread thread_;
};

// Every change of the installer window, exactly as the installer made it: a
// WH_CALLWNDPROC hook with the library tests/e2e/window_log, set on the
// installer's UI thread before it runs, logs each new status text and fill
// width to a file as the UI thread carries the change out. A poll from
// outside (WindowProbe) can miss a state that lasts a millisecond.
class WindowLog {
public:
    // Hooks the thread with the library at `library`; the installer logs to
    // the file its environment names in windowLogVariable, `file` here.
    WindowLog(DWORD threadId, const std::string& library, std::string file);
    ~WindowLog();
    WindowLog(const WindowLog&) = delete;
    WindowLog& operator=(const WindowLog&) = delete;

    bool hooked() const { return hook_ != nullptr; }
    // A state as logged, with the tick count (ms) of its change.
    struct Change {
        uint64_t time;
        ProgressState state;
    };
    // The window's first state ("Installatie voorbereiden...", width 1, as
    // the window is made), then one state per logged change.
    std::vector<ProgressState> states() const;
    // How long each status showed, in order, in milliseconds (the last one
    // until the log was read).
    std::vector<std::pair<std::string, uint64_t>> durations() const;
    // The states() with their times.
    std::vector<Change> changes() const;
    // Each text a static of the window was given a font for, and each new
    // status: the control's client size, the size the text takes in the
    // control's font, and that font's height (lfHeight).
    struct Text {
        SIZE box{};
        SIZE extent{};
        int fontHeight = 0;
        std::string text;
    };
    std::vector<Text> texts() const;
    // The class name of each top-level window the thread showed, in order.
    std::vector<std::string> shownWindows() const;

private:
    HMODULE library_ = nullptr;
    HHOOK hook_ = nullptr;
    std::string file_;
};

}  // namespace korva::testing
