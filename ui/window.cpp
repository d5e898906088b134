#include "ui/window.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/text.h"
#include "base/winapi.h"
#include "ui/report.h"

namespace korva {

HWND mainWindow = nullptr;
HWND statusLabel = nullptr;
HWND progressTrack = nullptr;
HWND progressFill = nullptr;
HBRUSH backgroundBrush = nullptr;
HBRUSH accentBrush = nullptr;
HFONT titleFont = nullptr;
HFONT bodyFont = nullptr;

namespace {

constexpr wchar_t windowClassName[] = L"KorvaLendoProductionInstaller";
// No maximise box; made hidden and shown once it is complete.
constexpr DWORD windowStyle = WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX;
constexpr DWORD staticStyle = WS_CHILD | WS_VISIBLE | SS_CENTERIMAGE;
constexpr int windowWidth = 620;
constexpr int windowHeight = 300;

// Whether the window refuses the end of the session: set and read on the UI
// thread only, by wndProc.
bool sessionEndBlocked = false;

// Whether Windows has said that the session ends (WM_ENDSESSION with TRUE):
// set on the UI thread, read by the worker (sessionEnding).
std::atomic<bool> sessionEnds{false};

// What a close does (see offerStop), and whether its question is up: set by
// the worker and by the UI thread, under closeMutex. questionAnswered tells
// a worker that waits that the box has gone.
enum CloseRule : int { closeHeld, closeAsks, stopChosen };
std::mutex closeMutex;
std::condition_variable questionAnswered;
CloseRule closeRule = closeHeld;
bool questionUp = false;
// Whether a close that would ask stops at once instead; under closeMutex.
bool stopWithoutAsking = false;
// Set when a holder took the question down: its answer is not taken.
bool questionTakenDown = false;
// Set once the UI thread makes the question's box (or shows it without a
// way to take it down): it handles its messages, and the user can answer.
bool questionShown = false;
// How often a holder asks again for the box to be taken down.
constexpr std::chrono::milliseconds retakeDown{100};

// Whether the UI thread has handled the last message that another thread
// had it handle (handleOnWindowThread): cleared when a wait for it ran out,
// set again as the UI thread handles one.
std::atomic<bool> windowAnswers{true};

// The session-end block the worker wants (blockSessionEnd): set before the
// message that asks for it, so that a message handled late or never is made
// good by the UI thread's next look.
std::atomic<bool> sessionEndWanted{false};

// The question's box while it is up, as the hook below saw it made; UI
// thread only.
HWND questionBox = nullptr;

void markQuestionShown() {
    {
        std::lock_guard<std::mutex> lock(closeMutex);
        questionShown = true;
    }
    questionAnswered.notify_all();
}

// Catches the handle of the question's box: the first window other than a
// child that the UI thread makes while it asks.
LRESULT CALLBACK catchQuestionBox(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_CREATEWND && questionBox == nullptr) {
        const auto* made = reinterpret_cast<const CBT_CREATEWNDW*>(lParam);
        if ((made->lpcs->style & WS_CHILD) == 0) {
            questionBox = reinterpret_cast<HWND>(wParam);
            markQuestionShown();
        }
    }
    return WINAPI_PROC("user32.dll", CallNextHookEx)(nullptr, code, wParam, lParam).value_or(0);
}

// Ends the question's box, if it is up, as though it had been answered No;
// UI thread only. The answer is not taken (questionTakenDown).
void endQuestionBox() {
    if (questionBox != nullptr) {
        ignoreFailure(WINAPI_PROC("user32.dll", EndDialog)(questionBox, IDNO));
    }
}

// The close's rule, now held: false when the user had chosen to stop.
bool holdLocked() {
    bool stop = closeRule == stopChosen;
    closeRule = closeHeld;
    return !stop;
}

// Registers or destroys the window's shutdown block reason. Their results are
// not looked at: where the system lacks them, the window still answers
// WM_QUERYENDSESSION with FALSE.
void setSessionEndBlocked(HWND window, bool blocked) {
    if (blocked == sessionEndBlocked) {
        return;
    }
    sessionEndBlocked = blocked;
    if (blocked) {
        std::wstring reason = toWide(sessionEndBlockedReason);
        ignoreFailure(WINAPI_PROC("user32.dll", ShutdownBlockReasonCreate)(window, reason.c_str()));
    } else {
        ignoreFailure(WINAPI_PROC("user32.dll", ShutdownBlockReasonDestroy)(window));
    }
}

// The session ends while files are being placed or restored: Windows ends the
// process as soon as WM_ENDSESSION returns, so the handler returns only once
// the worker has lowered the block, that is once the placement or the restore
// under way has finished. The worker lowers it through blockSessionEndMessage,
// sent to this thread (or posted, while the window did not answer); that
// message, and the worker's changes of the status line and the fill, are
// handled here while the handler waits, and so is the window's painting.
// There is no time limit: a file half placed would cost more than a session
// that ends late (see README, "On a user's machine").
void waitUntilSessionEndLowered(HWND window) {
    // A lowering whose message was lost while the window did not answer.
    setSessionEndBlocked(window, sessionEndWanted.load());
    while (sessionEndBlocked) {
        Expected<DWORD> woke = WINAPI_PROC("user32.dll", MsgWaitForMultipleObjectsEx)(
            0, nullptr, INFINITE, QS_SENDMESSAGE | QS_PAINT | QS_POSTMESSAGE, 0);
        if (!woke || *woke == WAIT_FAILED) {
            return;  // no way to wait: the answer as before
        }
        MSG msg;
        // Sent messages are handled within the call itself.
        Expected<BOOL> sent =
            WINAPI_PROC("user32.dll", PeekMessageW)(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
        if (!sent) {
            return;
        }
        // The worker's messages posted while the window did not answer
        // (handleOnWindowThread); every other posted message waits for the
        // loop.
        for (;;) {
            Expected<BOOL> posted = WINAPI_PROC("user32.dll", PeekMessageW)(&msg, window, firstWorkerMessage,
                                                                            lastWorkerMessage, PM_REMOVE);
            if (!posted || !*posted) {
                break;
            }
            ignoreFailure(WINAPI_PROC("user32.dll", DispatchMessageW)(&msg));
        }
        for (;;) {
            Expected<BOOL> painting =
                WINAPI_PROC("user32.dll", PeekMessageW)(&msg, nullptr, 0, 0, PM_REMOVE | PM_QS_PAINT);
            if (!painting || !*painting) {
                break;
            }
            // Their results tell nothing here.
            ignoreFailure(WINAPI_PROC("user32.dll", DispatchMessageW)(&msg));
        }
        setSessionEndBlocked(window, sessionEndWanted.load());
    }
}

// A proportional sans-serif face: Segoe UI where it is installed, the
// system's sans-serif face elsewhere. The font mapper weighs the pitch above
// the face name, so a fixed pitch here would give a typewriter face.
constexpr BYTE fontPitchAndFamily = VARIABLE_PITCH | FF_SWISS;

// No font (null) when it cannot be made: the controls then show the system's.
HFONT makeFont(int height, int weight) {
    return WINAPI_PROC("gdi32.dll", CreateFontW)(height, 0, 0, 0, weight, 0, 0, 0, DEFAULT_CHARSET,
                                                 OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                                                 fontPitchAndFamily, L"Segoe UI")
        .value_or(nullptr);
}

}  // namespace

bool sessionEnding() { return sessionEnds.load(); }

void offerStop() {
    std::lock_guard<std::mutex> lock(closeMutex);
    if (closeRule == closeHeld) {
        closeRule = closeAsks;
    }
}

CloseDecision decideClose() {
    std::lock_guard<std::mutex> lock(closeMutex);
    if (closeRule != closeAsks) {
        return CloseDecision::endLoop;
    }
    // A run that nobody watches stops as a Yes would stop it.
    if (stopWithoutAsking) {
        closeRule = stopChosen;
        return CloseDecision::nothing;
    }
    // A second close while the question is up asks nothing more.
    if (questionUp) {
        return CloseDecision::nothing;
    }
    // Open from here: a hold taken before the box shows waits for it, or
    // takes it down.
    questionUp = true;
    questionTakenDown = false;
    questionShown = false;
    return CloseDecision::ask;
}

bool holdClose() {
    std::unique_lock<std::mutex> lock(closeMutex);
    // Taken down already by a hold that the window did not answer in time:
    // while it still does not, a second wait would only run out as well.
    if (questionUp && questionTakenDown && !windowAnswers.load()) {
        return holdLocked();
    }
    if (questionUp) {
        questionTakenDown = true;
        // A window that does not take the box down in time: the close is
        // held all the same, and the answer, should it still come, counts
        // for nothing.
        const auto until = std::chrono::steady_clock::now() + windowAnswerLimit;
        while (questionUp && std::chrono::steady_clock::now() < until) {
            lock.unlock();
            // The UI thread ends the box within its own modal loop.
            handleOnWindowThread(takeQuestionDownMessage);
            lock.lock();
            // A box still being made when the message came is ended by the
            // next.
            questionAnswered.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + retakeDown),
                                        [] { return !questionUp; });
        }
    }
    return holdLocked();
}

bool holdCloseOnceAnswered(const std::function<void()>& waiting) {
    std::unique_lock<std::mutex> lock(closeMutex);
    if (questionUp) {
        lock.unlock();
        waiting();
        lock.lock();
        // A question that the window does not show in time (it no longer
        // handles its messages) is taken down instead: no one can answer it.
        if (!questionAnswered.wait_for(lock, windowAnswerLimit, [] { return !questionUp || questionShown; })) {
            lock.unlock();
            return holdClose();
        }
        // The user's answer, however long it takes. Another close may ask
        // again before this thread holds the lock: that question is waited
        // for too.
        questionAnswered.wait(lock, [] { return !questionUp; });
    }
    return holdLocked();
}

void closeAsksFirst(bool asks) {
    std::lock_guard<std::mutex> lock(closeMutex);
    stopWithoutAsking = !asks;
}

void raiseQuestion(HWND window) {
    {
        std::lock_guard<std::mutex> lock(closeMutex);
        // A hold taken since the decision: the question is not shown.
        if (questionTakenDown) {
            questionUp = false;
            questionAnswered.notify_all();
            return;
        }
    }
    std::wstring text = toWide(stopQuestion);
    std::wstring title = toWide(installerTitle);
    // Without the hook the box cannot be taken down: a holder then waits for
    // the user's answer (holdCloseOnceAnswered), or for at most
    // windowAnswerLimit (holdClose).
    HHOOK hook = WINAPI_PROC("user32.dll", SetWindowsHookExW)(WH_CBT, catchQuestionBox, nullptr,
                                                              GetCurrentThreadId())
                     .value_or(nullptr);
    if (hook == nullptr) {
        markQuestionShown();
    }
    // A box that cannot be shown answers nothing: the run goes on.
    int answer = WINAPI_PROC("user32.dll", MessageBoxW)(window, text.c_str(), title.c_str(),
                                                        MB_YESNO | MB_ICONQUESTION)
                     .value_or(0);
    if (hook != nullptr) {
        ignoreFailure(WINAPI_PROC("user32.dll", UnhookWindowsHookEx)(hook));
    }
    questionBox = nullptr;
    {
        std::lock_guard<std::mutex> lock(closeMutex);
        questionUp = false;
        if (answer == IDYES && !questionTakenDown && closeRule == closeAsks) {
            closeRule = stopChosen;
        }
    }
    questionAnswered.notify_all();
}

bool handleOnWindowThread(UINT message) {
    if (mainWindow == nullptr) {
        return false;
    }
    DWORD owner = WINAPI_PROC("user32.dll", GetWindowThreadProcessId)(mainWindow, nullptr).value_or(0);
    if (owner == GetCurrentThreadId()) {
        ignoreFailure(WINAPI_PROC("user32.dll", SendMessageW)(mainWindow, message, 0, 0));
        return true;
    }
    if (!windowAnswers.load()) {
        // Handled once the UI thread looks at its messages again.
        ignoreFailure(WINAPI_PROC("user32.dll", PostMessageW)(mainWindow, message, 0, 0));
        return false;
    }
    DWORD_PTR result = 0;
    const auto limit = static_cast<UINT>(std::chrono::milliseconds(windowAnswerLimit).count());
    LRESULT handled = WINAPI_PROC("user32.dll", SendMessageTimeoutW)(mainWindow, message, 0, 0,
                                                                     SMTO_NORMAL | SMTO_ABORTIFHUNG, limit, &result)
                          .value_or(0);
    if (handled == 0) {
        windowAnswers.store(false);
        return false;
    }
    return true;
}

void wantSessionEndBlocked(bool blocked) { sessionEndWanted.store(blocked); }

bool stopRequested() {
    std::lock_guard<std::mutex> lock(closeMutex);
    return closeRule == stopChosen;
}

HWND childStatic(HWND parent, std::string_view text, int x, int y, int width, int height, HFONT font) {
    std::wstring wtext = toWide(text);
    // Neither result is looked at: a control that is missing or plain leaves
    // that part of the window so.
    HWND control = WINAPI_PROC("user32.dll", CreateWindowExW)(0, L"STATIC", wtext.c_str(), staticStyle, x, y,
                                                              width, height, parent, nullptr, nullptr, nullptr)
                       .value_or(nullptr);
    ignoreFailure(WINAPI_PROC("user32.dll", SendMessageW)(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), 1));
    return control;
}

Status createUI(bool shown) {
    // A brush that cannot be made leaves its part plain (null).
    backgroundBrush = WINAPI_PROC("gdi32.dll", CreateSolidBrush)(backgroundColor).value_or(nullptr);
    accentBrush = WINAPI_PROC("gdi32.dll", CreateSolidBrush)(accentColor).value_or(nullptr);
    titleFont = makeFont(26, FW_SEMIBOLD);
    bodyFont = makeFont(17, FW_NORMAL);

    HINSTANCE instance = WINAPI_PROC("kernel32.dll", GetModuleHandleW)(nullptr).value_or(nullptr);

    WNDCLASSEXW wndClassEx{};
    wndClassEx.cbSize = sizeof wndClassEx;
    wndClassEx.style = CS_VREDRAW | CS_HREDRAW;
    wndClassEx.lpfnWndProc = wndProc;
    wndClassEx.cbClsExtra = 0;
    wndClassEx.cbWndExtra = 0;
    wndClassEx.hInstance = instance;
    wndClassEx.hIcon = nullptr;
    wndClassEx.hCursor = nullptr;
    wndClassEx.hbrBackground = backgroundBrush;
    wndClassEx.lpszMenuName = nullptr;
    wndClassEx.lpszClassName = windowClassName;
    wndClassEx.hIconSm = nullptr;
    Expected<ATOM> registered = WINAPI_PROC("user32.dll", RegisterClassExW)(&wndClassEx);
    if (!registered) {
        return registered.error();
    }
    if (*registered == 0) {
        return lastError();
    }

    std::wstring title = toWide(installerTitle);
    Expected<HWND> window = WINAPI_PROC("user32.dll", CreateWindowExW)(
        0, windowClassName, title.c_str(), windowStyle, CW_USEDEFAULT, CW_USEDEFAULT, windowWidth,
        windowHeight, nullptr, nullptr, instance, nullptr);
    if (!window) {
        return window.error();
    }
    if (*window == nullptr) {
        return lastError();
    }
    mainWindow = *window;

    childStatic(mainWindow, "KorvaLendo", 42, 28, 530, 34, titleFont);
    childStatic(mainWindow, "Veilige Windows-installatie", 42, 67, 530, 26, bodyFont);
    statusLabel = childStatic(mainWindow, "Installatie voorbereiden...", 42, 112, 530, 30, bodyFont);
    progressTrack = childStatic(mainWindow, "", progressLeft, progressTop, progressWidth, progressHeight, bodyFont);
    progressFill = childStatic(mainWindow, "", progressLeft, progressTop, 1, progressHeight, bodyFont);

    if (shown) {
        // Their results are not looked at.
        ignoreFailure(WINAPI_PROC("user32.dll", ShowWindow)(mainWindow, SW_SHOW));
        ignoreFailure(WINAPI_PROC("user32.dll", UpdateWindow)(mainWindow));
    }
    return {};
}

namespace {

// The default handling; where the system lacks it, the answer 0 (what the
// default handling gives the messages here that matter: WM_ENDSESSION).
LRESULT defaultHandling(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return WINAPI_PROC("user32.dll", DefWindowProcW)(window, message, wParam, lParam).value_or(0);
}

}  // namespace

LRESULT CALLBACK wndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CLOSE:
            // While stopping is safe, the user is asked first.
            switch (decideClose()) {
                case CloseDecision::ask:
                    raiseQuestion(window);
                    return 0;
                case CloseDecision::nothing:
                    return 0;
                case CloseDecision::endLoop:
                    break;
            }
            [[fallthrough]];
        case WM_DESTROY:
            // A close never destroys the window: the message loop ends and the
            // entry point decides when the process may end. Without
            // PostQuitMessage there is nothing else to do.
            ignoreFailure(WINAPI_PROC("user32.dll", PostQuitMessage)(0));
            return 0;
        case WM_CTLCOLORSTATIC: {
            HDC dc = reinterpret_cast<HDC>(wParam);
            // Their results are not looked at.
            ignoreFailure(WINAPI_PROC("gdi32.dll", SetTextColor)(dc, textColor));
            ignoreFailure(WINAPI_PROC("gdi32.dll", SetBkMode)(dc, TRANSPARENT));
            HBRUSH brush = reinterpret_cast<HWND>(lParam) == progressFill ? accentBrush : backgroundBrush;
            return reinterpret_cast<LRESULT>(brush);
        }
        case WM_QUERYENDSESSION:
            // Files are being placed or restored: the session must not end
            // now. Otherwise the default answer. What the worker asked for
            // counts, should its message still be on its way.
            setSessionEndBlocked(window, sessionEndWanted.load());
            if (sessionEndBlocked) {
                return FALSE;
            }
            return defaultHandling(window, message, wParam, lParam);
        case WM_ENDSESSION:
            // The session ends after all (the user chose to sign out or shut
            // down anyway): from here on the run begins nothing new and shows
            // nothing. Outside the block the answer comes at once.
            if (wParam != FALSE) {
                sessionEnds.store(true);
                // No one would see the question's answer come true.
                endQuestionBox();
                waitUntilSessionEndLowered(window);
            }
            return defaultHandling(window, message, wParam, lParam);
        case blockSessionEndMessage:
            windowAnswers.store(true);
            // What the worker wants now: a message handled late carries an
            // older wish.
            setSessionEndBlocked(window, sessionEndWanted.load());
            return 0;
        case takeQuestionDownMessage:
            windowAnswers.store(true);
            endQuestionBox();
            return 0;
        case showProgressMessage:
            windowAnswers.store(true);
            showWantedProgress();
            return 0;
        default:
            return defaultHandling(window, message, wParam, lParam);
    }
}

}  // namespace korva
