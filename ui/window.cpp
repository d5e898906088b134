#include "ui/window.h"

#include <algorithm>
#include <shellscalingapi.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/text.h"
#include "base/winapi.h"
#include "ui/report.h"
#include "ui/accessible.h"

namespace korva {

HWND mainWindow = nullptr;
HWND statusLabel = nullptr;
HWND progressTrack = nullptr;
HWND progressFill = nullptr;
HBRUSH backgroundBrush = nullptr;
HBRUSH accentBrush = nullptr;
HFONT titleFont = nullptr;
HFONT bodyFont = nullptr;
HBRUSH trackBrush = nullptr;
HBRUSH trackBorderBrush = nullptr;

namespace {

constexpr wchar_t windowClassName[] = L"KorvaLendoProductionInstaller";
// No maximise box; made hidden and shown once it is complete.
constexpr DWORD windowStyle = WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX;
constexpr DWORD staticStyle = WS_CHILD | WS_VISIBLE | SS_CENTERIMAGE;

// The layout and colours shown, the title and subtitle controls (laid out
// again with the others), the track's own window procedure and the
// percentage the fill shows: UI thread only.
Layout layout = layoutAt(96);
Palette palette;
HWND titleLabel = nullptr;
HWND subtitleLabel = nullptr;
WNDPROC trackDefault = nullptr;
double shownPercent = 0;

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

void deleteObject(HGDIOBJ object) {
    if (object != nullptr) {
        ignoreFailure(WINAPI_PROC("gdi32.dll", DeleteObject)(object));
    }
}

// A brush that cannot be made leaves its part plain (null).
HBRUSH makeBrush(COLORREF color) { return WINAPI_PROC("gdi32.dll", CreateSolidBrush)(color).value_or(nullptr); }

// The dpi of the screen the window shows on: the window's own where Windows
// tells it, its monitor's where Windows knows only that, else 96.
UINT dpiOf(HWND window) {
    UINT dpi = WINAPI_PROC("user32.dll", GetDpiForWindow)(window).value_or(0);
    if (dpi != 0) {
        return dpi;
    }
    HMONITOR monitor = WINAPI_PROC("user32.dll", MonitorFromWindow)(window, MONITOR_DEFAULTTONEAREST).value_or(nullptr);
    UINT x = 0, y = 0;
    if (monitor != nullptr &&
        WINAPI_PROC("shcore.dll", GetDpiForMonitor)(monitor, MDT_EFFECTIVE_DPI, &x, &y).value_or(E_FAIL) == S_OK &&
        y != 0) {
        return y;
    }
    return 96;
}

// The dpi a new window is most likely made at: the system's.
UINT systemDpi() {
    UINT dpi = WINAPI_PROC("user32.dll", GetDpiForSystem)().value_or(0);
    return dpi != 0 ? dpi : 96;
}

void moveControl(HWND control, const RECT& r) {
    ignoreFailure(WINAPI_PROC("user32.dll", SetWindowPos)(control, nullptr, r.left, r.top, r.right - r.left,
                                                          r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE));
}

void setFont(HWND control, HFONT font) {
    ignoreFailure(WINAPI_PROC("user32.dll", SendMessageW)(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), 1));
}

void redrawAll() {
    ignoreFailure(WINAPI_PROC("user32.dll", RedrawWindow)(mainWindow, nullptr, nullptr,
                                                          RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN));
}

// Moves the fill to the share of the track that shownPercent gives, and
// repaints what of the track it leaves.
void placeFill() {
    const RECT& track = layout.track;
    ignoreFailure(WINAPI_PROC("user32.dll", SetWindowPos)(progressFill, nullptr, track.left, track.top,
                                                          layout.fillWidth(shownPercent), track.bottom - track.top,
                                                          SWP_NOZORDER | SWP_NOACTIVATE));
    ignoreFailure(WINAPI_PROC("user32.dll", InvalidateRect)(progressTrack, nullptr, FALSE));
}

// The fonts at the layout's heights, given to every control; the fonts they
// replace go.
void makeFonts() {
    HFONT oldTitle = titleFont;
    HFONT oldBody = bodyFont;
    titleFont = makeFont(layout.titleFontHeight, FW_SEMIBOLD);
    bodyFont = makeFont(layout.bodyFontHeight, FW_NORMAL);
    if (titleLabel != nullptr) {
        setFont(titleLabel, titleFont);
        for (HWND control : {subtitleLabel, statusLabel, progressTrack, progressFill}) {
            setFont(control, bodyFont);
        }
    }
    deleteObject(oldTitle);
    deleteObject(oldBody);
}

// Lays the window's controls out again at `dpi`, with fonts made anew.
void layOutAt(UINT dpi) {
    layout = layoutAt(dpi);
    moveControl(titleLabel, layout.title);
    moveControl(subtitleLabel, layout.subtitle);
    moveControl(statusLabel, layout.status);
    moveControl(progressTrack, layout.track);
    placeFill();
    makeFonts();
}

int shownWholePercent() { return static_cast<int>(shownPercent); }

}  // namespace

void showFillAt(double percent) {
    shownPercent = percent;
    placeFill();
    raiseWinEvent(EVENT_OBJECT_VALUECHANGE, progressTrack);
}

namespace {

// The track paints itself: the part the fill leaves in the track's colour,
// framed where the palette frames it. The fill lies on the same place; the
// track never paints over it, whichever of the two is painted first.
void paintTrack(HWND track) {
    PAINTSTRUCT paint;
    HDC dc = WINAPI_PROC("user32.dll", BeginPaint)(track, &paint).value_or(nullptr);
    if (dc == nullptr) {
        return;
    }
    RECT client{};
    ignoreFailure(WINAPI_PROC("user32.dll", GetClientRect)(track, &client));
    RECT fill{};
    if (WINAPI_PROC("user32.dll", GetWindowRect)(progressFill, &fill).value_or(FALSE)) {
        ignoreFailure(WINAPI_PROC("user32.dll", MapWindowPoints)(nullptr, track, reinterpret_cast<POINT*>(&fill), 2));
        ignoreFailure(WINAPI_PROC("gdi32.dll", ExcludeClipRect)(dc, fill.left, fill.top, fill.right, fill.bottom));
    }
    if (trackBrush != nullptr) {
        ignoreFailure(WINAPI_PROC("user32.dll", FillRect)(dc, &client, trackBrush));
    }
    if (trackBorderBrush != nullptr) {
        ignoreFailure(WINAPI_PROC("user32.dll", FrameRect)(dc, &client, trackBorderBrush));
    }
    ignoreFailure(WINAPI_PROC("user32.dll", EndPaint)(track, &paint));
}

LRESULT CALLBACK trackProc(HWND track, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_ERASEBKGND:
            return 1;  // all of it painted below
        case WM_PAINT:
            paintTrack(track);
            return 0;
        case WM_GETOBJECT:
            if (LRESULT answer = answerProgressObject(track, wParam, lParam, shownWholePercent)) {
                return answer;
            }
            break;
        default:
            break;
    }
    return WINAPI_PROC("user32.dll", CallWindowProcW)(trackDefault, track, message, wParam, lParam).value_or(0);
}

}  // namespace

DpiDeclaration declareDpiAwareness() {
    if (WINAPI_PROC("user32.dll", SetProcessDpiAwarenessContext)(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)
            .value_or(FALSE)) {
        return DpiDeclaration::perMonitorV2;
    }
    // E_ACCESSDENIED: declared already (by the system, for one), as asked.
    HRESULT declared =
        WINAPI_PROC("shcore.dll", SetProcessDpiAwareness)(PROCESS_PER_MONITOR_DPI_AWARE).value_or(E_FAIL);
    if (declared == S_OK || declared == E_ACCESSDENIED) {
        return DpiDeclaration::perMonitor;
    }
    return DpiDeclaration::none;
}

const Layout& windowLayout() { return layout; }

const Palette& windowPalette() { return palette; }

Palette systemPalette() {
    HIGHCONTRASTW contrast{};
    contrast.cbSize = sizeof contrast;
    bool on = WINAPI_PROC("user32.dll", SystemParametersInfoW)(SPI_GETHIGHCONTRAST, sizeof contrast, &contrast, 0)
                  .value_or(FALSE) &&
              (contrast.dwFlags & HCF_HIGHCONTRASTON) != 0;
    SystemColors system;
    if (on) {
        system.window = WINAPI_PROC("user32.dll", GetSysColor)(COLOR_WINDOW).value_or(RGB(0, 0, 0));
        system.windowText = WINAPI_PROC("user32.dll", GetSysColor)(COLOR_WINDOWTEXT).value_or(RGB(255, 255, 255));
        system.highlight = WINAPI_PROC("user32.dll", GetSysColor)(COLOR_HIGHLIGHT).value_or(RGB(0, 255, 255));
    }
    return paletteFor(on, system);
}

void applyPalette(const Palette& next) {
    if (next == palette && backgroundBrush != nullptr) {
        return;
    }
    palette = next;
    HBRUSH old[] = {backgroundBrush, accentBrush, trackBrush, trackBorderBrush};
    backgroundBrush = makeBrush(palette.background);
    accentBrush = makeBrush(palette.fill);
    trackBrush = makeBrush(palette.track);
    trackBorderBrush = palette.trackBorder ? makeBrush(*palette.trackBorder) : nullptr;
    if (mainWindow != nullptr) {
        ignoreFailure(WINAPI_PROC("user32.dll", SetClassLongPtrW)(mainWindow, GCLP_HBRBACKGROUND,
                                                                  reinterpret_cast<LONG_PTR>(backgroundBrush)));
        redrawAll();
    }
    for (HBRUSH brush : old) {
        deleteObject(brush);
    }
}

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
    startAccessibility();
    applyPalette(systemPalette());
    // The system's scaling until the window's own is known.
    layout = layoutAt(systemDpi());
    makeFonts();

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
        0, windowClassName, title.c_str(), windowStyle, CW_USEDEFAULT, CW_USEDEFAULT, layout.windowWidth,
        layout.windowHeight, nullptr, nullptr, instance, nullptr);
    if (!window) {
        return window.error();
    }
    if (*window == nullptr) {
        return lastError();
    }
    mainWindow = *window;
    // Made on another screen than the system's: sized for that one.
    if (UINT dpi = dpiOf(mainWindow); dpi != layout.dpi) {
        layout = layoutAt(dpi);
        makeFonts();
        ignoreFailure(WINAPI_PROC("user32.dll", SetWindowPos)(mainWindow, nullptr, 0, 0, layout.windowWidth,
                                                              layout.windowHeight,
                                                              SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE));
    }

    auto make = [](std::string_view text, const RECT& r, HFONT font) {
        return childStatic(mainWindow, text, r.left, r.top, r.right - r.left, r.bottom - r.top, font);
    };
    titleLabel = make("KorvaLendo", layout.title, titleFont);
    subtitleLabel = make("Veilige Windows-installatie", layout.subtitle, bodyFont);
    statusLabel = make("Installatie voorbereiden...", layout.status, bodyFont);
    progressTrack = make("", layout.track, bodyFont);
    RECT fill = layout.track;
    fill.right = fill.left + layout.fillWidth(0);
    progressFill = make("", fill, bodyFont);

    // The track draws itself and answers for the progress bar.
    trackDefault = reinterpret_cast<WNDPROC>(
        WINAPI_PROC("user32.dll", SetWindowLongPtrW)(progressTrack, GWLP_WNDPROC,
                                                     reinterpret_cast<LONG_PTR>(&trackProc))
            .value_or(0));
    markPoliteLiveRegion(statusLabel);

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
            ignoreFailure(WINAPI_PROC("gdi32.dll", SetTextColor)(dc, palette.text));
            ignoreFailure(WINAPI_PROC("gdi32.dll", SetBkMode)(dc, TRANSPARENT));
            HBRUSH brush = reinterpret_cast<HWND>(lParam) == progressFill ? accentBrush : backgroundBrush;
            return reinterpret_cast<LRESULT>(brush);
        }
        case WM_DPICHANGED: {
            // Moved to a screen of other scaling: the size Windows suggests,
            // and everything in it laid out again.
            const auto* suggested = reinterpret_cast<const RECT*>(lParam);
            if (suggested != nullptr) {
                ignoreFailure(WINAPI_PROC("user32.dll", SetWindowPos)(
                    window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                    suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE));
            }
            layOutAt(HIWORD(wParam) != 0 ? HIWORD(wParam) : dpiOf(window));
            redrawAll();
            return 0;
        }
        case WM_SETTINGCHANGE:
        case WM_SYSCOLORCHANGE:
            // High contrast switched, or the system's colours changed.
            applyPalette(systemPalette());
            return defaultHandling(window, message, wParam, lParam);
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
