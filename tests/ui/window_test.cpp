#include "ui/window.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "tests/support/message_box_probe.h"
#include "ui/report.h"

namespace korva {
namespace {

void pump() {
    MSG msg;
    for (int round = 0; round < 5; ++round) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) continue;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        Sleep(20);
    }
}

std::string textOf(HWND window) {
    wchar_t buffer[256] = {};
    GetWindowTextW(window, buffer, 256);
    return toUtf8(buffer);
}

RECT clientRectOf(HWND control) {
    RECT r;
    GetWindowRect(control, &r);
    MapWindowPoints(nullptr, mainWindow, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

int widthOf(HWND control) {
    RECT r = clientRectOf(control);
    return r.right - r.left;
}

class Window : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Status error = createUI();
        ASSERT_FALSE(error) << error->message();
        pump();
    }
};

TEST_F(Window, InitialStateAndClass) {
    EXPECT_EQ(textOf(mainWindow), "KorvaLendo installeren");
    EXPECT_EQ(textOf(statusLabel), "Installatie voorbereiden...");
    EXPECT_EQ(widthOf(progressFill), 1);

    LONG style = GetWindowLongW(mainWindow, GWL_STYLE);
    EXPECT_EQ(style & WS_CAPTION, WS_CAPTION);
    EXPECT_TRUE(style & WS_SYSMENU);
    EXPECT_TRUE(style & WS_MINIMIZEBOX);
    EXPECT_TRUE(style & WS_THICKFRAME);
    EXPECT_FALSE(style & WS_MAXIMIZEBOX);
    EXPECT_TRUE(IsWindowVisible(mainWindow));
    RECT outer;
    GetWindowRect(mainWindow, &outer);
    EXPECT_EQ(outer.right - outer.left, 620);
    EXPECT_EQ(outer.bottom - outer.top, 300);

    WNDCLASSEXW info{};
    info.cbSize = sizeof info;
    ASSERT_TRUE(GetClassInfoExW(GetModuleHandleW(nullptr), L"KorvaLendoProductionInstaller", &info));
    EXPECT_EQ(info.style, static_cast<UINT>(CS_VREDRAW | CS_HREDRAW));
    EXPECT_EQ(info.lpfnWndProc, &wndProc);
    EXPECT_EQ(info.hIcon, nullptr);
    EXPECT_EQ(info.hCursor, nullptr);
    EXPECT_EQ(info.hbrBackground, backgroundBrush);

    LOGBRUSH brush;
    ASSERT_TRUE(GetObjectW(backgroundBrush, sizeof brush, &brush));
    EXPECT_EQ(brush.lbColor, RGB(7, 17, 31));
    ASSERT_TRUE(GetObjectW(accentBrush, sizeof brush, &brush));
    EXPECT_EQ(brush.lbColor, RGB(54, 211, 153));

}

TEST_F(Window, FontsAsRequested) {
    struct Expected {
        const char* name;
        HFONT font;
        LONG height, weight;
    };
    for (const Expected& e : {Expected{"title", titleFont, 26, FW_SEMIBOLD}, Expected{"body", bodyFont, 17, FW_NORMAL}}) {
        LOGFONTW font;
        ASSERT_TRUE(GetObjectW(e.font, sizeof font, &font)) << e.name;
        EXPECT_EQ(font.lfHeight, e.height) << e.name;
        EXPECT_EQ(font.lfWidth, 0) << e.name;
        EXPECT_EQ(font.lfEscapement, 0) << e.name;
        EXPECT_EQ(font.lfOrientation, 0) << e.name;
        EXPECT_EQ(font.lfWeight, e.weight) << e.name;
        EXPECT_EQ(font.lfItalic, 0) << e.name;
        EXPECT_EQ(font.lfUnderline, 0) << e.name;
        EXPECT_EQ(font.lfStrikeOut, 0) << e.name;
        EXPECT_EQ(font.lfCharSet, DEFAULT_CHARSET) << e.name;
        EXPECT_EQ(font.lfOutPrecision, OUT_DEFAULT_PRECIS) << e.name;
        EXPECT_EQ(font.lfClipPrecision, CLIP_DEFAULT_PRECIS) << e.name;
        EXPECT_EQ(font.lfQuality, DEFAULT_QUALITY) << e.name;
        EXPECT_EQ(font.lfPitchAndFamily, VARIABLE_PITCH | FF_SWISS) << e.name;
        EXPECT_STREQ(font.lfFaceName, L"Segoe UI") << e.name;
    }
}

// The face the system draws the window's text in is a proportional one, not
// a typewriter face: narrow letters take less room than wide ones.
TEST_F(Window, TextIsDrawnInAProportionalFace) {
    HDC dc = GetDC(mainWindow);
    ASSERT_NE(dc, nullptr);
    for (HFONT font : {titleFont, bodyFont}) {
        HGDIOBJ previous = SelectObject(dc, font);
        TEXTMETRICW metrics;
        ASSERT_TRUE(GetTextMetricsW(dc, &metrics));
        wchar_t face[LF_FACESIZE] = {};
        GetTextFaceW(dc, LF_FACESIZE, face);
        // TMPF_FIXED_PITCH set means a variable pitch.
        EXPECT_TRUE(metrics.tmPitchAndFamily & TMPF_FIXED_PITCH) << toUtf8(face);
        SIZE narrow, wide;
        ASSERT_TRUE(GetTextExtentPoint32W(dc, L"iiiiiiiiii", 10, &narrow));
        ASSERT_TRUE(GetTextExtentPoint32W(dc, L"WWWWWWWWWW", 10, &wide));
        EXPECT_LT(narrow.cx * 2, wide.cx) << toUtf8(face);
        SelectObject(dc, previous);
    }
    ReleaseDC(mainWindow, dc);
}

TEST_F(Window, ControlsLieWhereTheLayoutPutsThem) {
    struct Expected {
        int left, top, width, height;
        HFONT font;
    };
    std::map<std::string, Expected> expected = {
        {"KorvaLendo", {42, 28, 530, 34, titleFont}},
        {"Veilige Windows-installatie", {42, 67, 530, 26, bodyFont}},
    };
    int found = 0;
    for (HWND child = GetWindow(mainWindow, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        wchar_t cls[32];
        GetClassNameW(child, cls, 32);
        EXPECT_EQ(_wcsicmp(cls, L"STATIC"), 0);
        EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(child, GWL_STYLE)) & 0x50000200u, 0x50000200u);
        auto it = expected.find(textOf(child));
        if (it == expected.end()) continue;
        RECT r = clientRectOf(child);
        EXPECT_EQ(r.left, it->second.left);
        EXPECT_EQ(r.top, it->second.top);
        EXPECT_EQ(r.right - r.left, it->second.width);
        EXPECT_EQ(r.bottom - r.top, it->second.height);
        EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageW(child, WM_GETFONT, 0, 0)), it->second.font);
        ++found;
    }
    EXPECT_EQ(found, 2);
    RECT status = clientRectOf(statusLabel), track = clientRectOf(progressTrack), fill = clientRectOf(progressFill);
    EXPECT_EQ(status.left, 42);
    EXPECT_EQ(status.top, 112);
    EXPECT_EQ(status.right, 572);
    EXPECT_EQ(status.bottom, 142);
    EXPECT_EQ(track.left, 42);
    EXPECT_EQ(track.top, 178);
    EXPECT_EQ(track.right, 572);
    EXPECT_EQ(track.bottom, 190);
    EXPECT_EQ(fill.left, 42);
    EXPECT_EQ(fill.top, 178);
    EXPECT_EQ(fill.bottom, 190);
}

TEST(FillWidth, Table) {
    const std::pair<int64_t, int> table[] = {{-5, 1}, {0, 1},   {1, 5},     {8, 42},   {15, 79},
                                             {30, 159}, {55, 291}, {82, 434}, {95, 503}, {99, 524},
                                             {100, 530}, {101, 530}, {INT64_MAX, 530}, {INT64_MIN, 1}};
    for (auto [percent, width] : table) {
        EXPECT_EQ(fillWidth(percent), width) << percent;
    }
}

TEST_F(Window, SetProgressSetsTextThenWidth) {
    for (auto [percent, width] : {std::pair<int64_t, int>{30, 159}, {100, 530}, {250, 530}, {-1, 1}, {1, 5}}) {
        setProgress(percent, "Stap " + std::to_string(percent));
        EXPECT_EQ(textOf(statusLabel), "Stap " + std::to_string(percent));
        EXPECT_EQ(widthOf(progressFill), width);
        RECT fill = clientRectOf(progressFill);
        EXPECT_EQ(fill.left, 42);
        EXPECT_EQ(fill.top, 178);
        EXPECT_EQ(fill.bottom - fill.top, 12);
    }
    setProgress(50, "");
    EXPECT_EQ(textOf(statusLabel), "");
}

// Every change the UI thread carries out on the status line and the fill, in
// order, as their window procedures receive it.
struct ChangeLog {
    static inline std::vector<std::string> changes;
    static inline WNDPROC statusProc = nullptr;
    static inline WNDPROC fillProc = nullptr;

    static LRESULT CALLBACK status(HWND w, UINT m, WPARAM wp, LPARAM lp) {
        if (m == WM_SETTEXT) changes.push_back("text " + toUtf8(reinterpret_cast<const wchar_t*>(lp)));
        return CallWindowProcW(statusProc, w, m, wp, lp);
    }
    static LRESULT CALLBACK fill(HWND w, UINT m, WPARAM wp, LPARAM lp) {
        if (m == WM_WINDOWPOSCHANGING) changes.push_back("width " + std::to_string(reinterpret_cast<WINDOWPOS*>(lp)->cx));
        return CallWindowProcW(fillProc, w, m, wp, lp);
    }

    ChangeLog() {
        changes.clear();
        statusProc = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(statusLabel, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&ChangeLog::status)));
        fillProc = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(progressFill, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&ChangeLog::fill)));
    }
    ~ChangeLog() {
        SetWindowLongPtrW(statusLabel, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(statusProc));
        SetWindowLongPtrW(progressFill, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(fillProc));
    }
};

// Two workers report at once while the UI thread is slow to take their calls,
// so both have a call waiting whenever it looks: each call's text and width
// must still follow one another, never broken up by the other worker's.
TEST_F(Window, ConcurrentCallsLeaveTextAndWidthFromTheSameCall) {
    ChangeLog log;
    std::atomic<int> done{0};
    constexpr int callsEach = 40;
    auto worker = [&](int base) {
        for (int i = 0; i < callsEach; ++i) {
            int percent = base + (i % 10);
            setProgress(percent, std::to_string(percent));
        }
        ++done;
    };
    std::thread a(worker, 10), b(worker, 70);
    // The UI thread carries out the workers' window calls, every few
    // milliseconds, all that wait at that moment.
    MSG msg;
    while (done < 2) {
        Sleep(3);
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    a.join();
    b.join();

    const std::vector<std::string> changes = ChangeLog::changes;
    ASSERT_EQ(changes.size(), 2u * 2 * callsEach);
    for (size_t i = 0; i + 1 < changes.size(); i += 2) {
        ASSERT_TRUE(changes[i].starts_with("text ")) << "change " << i << ": " << changes[i];
        int percent = std::stoi(changes[i].substr(5));
        ASSERT_EQ(changes[i + 1], "width " + std::to_string(fillWidth(percent)))
            << "change " << i + 1 << ", after " << changes[i];
    }
    int percent = std::stoi(textOf(statusLabel));
    EXPECT_EQ(widthOf(progressFill), fillWidth(percent));
}

TEST_F(Window, StaticColoursFillInAccentOthersInBackground) {
    HDC dc = CreateCompatibleDC(nullptr);
    HWND title = FindWindowExW(mainWindow, nullptr, L"STATIC", L"KorvaLendo");
    ASSERT_NE(title, nullptr);
    for (HWND control : {title, statusLabel, progressTrack, progressFill}) {
        SetTextColor(dc, RGB(1, 2, 3));
        SetBkMode(dc, OPAQUE);
        LRESULT brush = wndProc(mainWindow, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                                reinterpret_cast<LPARAM>(control));
        EXPECT_EQ(reinterpret_cast<HBRUSH>(brush), control == progressFill ? accentBrush : backgroundBrush);
        EXPECT_EQ(GetTextColor(dc), RGB(231, 240, 241));
        EXPECT_EQ(GetBkMode(dc), TRANSPARENT);
    }
    DeleteDC(dc);
}

TEST_F(Window, OtherMessagesPassThroughUnchanged) {
    wchar_t ours[64] = {}, theirs[64] = {};
    LRESULT a = wndProc(mainWindow, WM_GETTEXT, 64, reinterpret_cast<LPARAM>(ours));
    LRESULT b = DefWindowProcW(mainWindow, WM_GETTEXT, 64, reinterpret_cast<LPARAM>(theirs));
    EXPECT_EQ(a, b);
    EXPECT_STREQ(ours, theirs);
    EXPECT_STREQ(ours, L"KorvaLendo installeren");
    RECT r;
    GetWindowRect(mainWindow, &r);
    LPARAM centre = MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    EXPECT_EQ(wndProc(mainWindow, WM_NCHITTEST, 0, centre), DefWindowProcW(mainWindow, WM_NCHITTEST, 0, centre));
}

TEST_F(Window, CloseEndsTheLoopButKeepsTheWindow) {
    for (UINT message : {WM_CLOSE, WM_DESTROY}) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
        }
        EXPECT_EQ(SendMessageW(mainWindow, message, 0, 0), 0);
        ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
        EXPECT_EQ(msg.wParam, 0u);
        EXPECT_TRUE(IsWindow(mainWindow));
    }
}

// The question box of this process owned by the window, once it shows;
// where none shows, nullptr, with the window's loop told to end, so that the
// test waits for nothing more.
HWND waitForOwnedBox(DWORD uiThread) {
    const ULONGLONG until = GetTickCount64() + 30000;
    while (GetTickCount64() < until) {
        struct Find {
            HWND box = nullptr;
        } find;
        EnumThreadWindows(
            uiThread,
            [](HWND w, LPARAM p) -> BOOL {
                if (testing::className(w) == "#32770" && IsWindowVisible(w) && GetWindow(w, GW_OWNER) == mainWindow) {
                    reinterpret_cast<Find*>(p)->box = w;
                    return FALSE;
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&find));
        if (find.box != nullptr) return find.box;
        Sleep(10);
    }
    PostMessageW(mainWindow, WM_QUIT, 0, 0);
    return nullptr;
}

// A close while stopping is safe asks, in one Yes/No box owned by the window;
// Yes asks the run to stop and No lets it go on, and neither ends the message
// loop. Until offerStop() and after holdClose() a close asks nothing.
TEST_F(Window, CloseAsksWhileStoppingIsSafe) {
    MSG msg;
    for (int answer : {IDNO, IDYES}) {
        while (PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
        }
        offerStop();
        testing::MessageBoxProbe probe(GetCurrentProcessId(), answer);
        EXPECT_EQ(SendMessageW(mainWindow, WM_CLOSE, 0, 0), 0);
        ASSERT_TRUE(probe.waitFor(1, std::chrono::seconds(30)));
        auto boxes = probe.seen();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].title, "KorvaLendo installeren");
        EXPECT_EQ(boxes[0].text, "Wil je de installatie van KorvaLendo afbreken?");
        EXPECT_EQ(boxes[0].owner, mainWindow);
        EXPECT_EQ(boxes[0].buttons, (std::vector<int>{IDYES, IDNO}));
        EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) << "the close ended the loop";
        EXPECT_EQ(stopRequested(), answer == IDYES);
        // The run stops at its next safe point: holding the close there
        // tells it so.
        EXPECT_EQ(holdClose(), answer == IDNO);
        EXPECT_FALSE(stopRequested());
    }
    // Held: the close ends the loop, and the process waits for the run.
    testing::MessageBoxProbe probe(GetCurrentProcessId(), IDYES);
    EXPECT_EQ(SendMessageW(mainWindow, WM_CLOSE, 0, 0), 0);
    EXPECT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_TRUE(probe.seen().empty());
}

// The worker holds the close while the question is up (it fails, or ends):
// the box goes first, the hold returns only once it has, and a Yes pressed
// on it then changes nothing.
TEST_F(Window, AHoldTakesTheQuestionDownFirst) {
    offerStop();
    std::atomic<bool> heldFirst{false};
    std::atomic<bool> boxGone{false};
    const DWORD uiThread = GetCurrentThreadId();
    std::thread worker([&] {
        HWND box = waitForOwnedBox(uiThread);
        if (box == nullptr) return;
        heldFirst = holdClose();
        boxGone = !IsWindow(box) || !IsWindowVisible(box);
        testing::pressButton(box, IDYES);
    });
    EXPECT_EQ(SendMessageW(mainWindow, WM_CLOSE, 0, 0), 0);
    worker.join();
    ASSERT_TRUE(heldFirst) << "no box, or the close did not ask";
    EXPECT_TRUE(boxGone) << "the hold returned with the question still up";
    EXPECT_FALSE(stopRequested());
    EXPECT_TRUE(holdClose());
    MSG msg;
    while (PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
}

// At the placement the worker waits for the answer to a question that is up,
// telling the window first; it goes on only once the user has answered, and
// Yes then stops it.
TEST_F(Window, APlacementHoldWaitsForTheAnswer) {
    for (int answer : {IDNO, IDYES}) {
        offerStop();
        std::atomic<int> waited{0};
        std::atomic<bool> returned{false};
        std::atomic<bool> returnedBeforeAnswer{false};
        std::atomic<bool> held{false};
        const DWORD uiThread = GetCurrentThreadId();
        std::thread user([&] {
            HWND box = waitForOwnedBox(uiThread);
            if (box == nullptr) return;
            std::thread worker([&] {
                held = holdCloseOnceAnswered([&] { ++waited; });
                returned = true;
            });
            while (waited == 0 && !returned) std::this_thread::yield();
            returnedBeforeAnswer = returned.load();
            testing::pressButton(box, answer);
            worker.join();
        });
        EXPECT_EQ(SendMessageW(mainWindow, WM_CLOSE, 0, 0), 0);
        user.join();
        EXPECT_EQ(waited, 1) << answer;
        EXPECT_FALSE(returnedBeforeAnswer) << answer;
        EXPECT_EQ(held, answer == IDNO);
        EXPECT_FALSE(stopRequested());
        // Held now: a close asks nothing.
        testing::MessageBoxProbe probe(GetCurrentProcessId(), IDYES);
        EXPECT_EQ(SendMessageW(mainWindow, WM_CLOSE, 0, 0), 0);
        EXPECT_TRUE(probe.seen().empty());
        MSG msg;
        while (PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
        }
    }
    // Without a question up, it neither waits nor tells.
    offerStop();
    int waited = 0;
    EXPECT_TRUE(holdCloseOnceAnswered([&] { ++waited; }));
    EXPECT_EQ(waited, 0);
}

// Between the rows the fill only moves forward, and a row sets its own width.
TEST_F(Window, FillMovesOnlyForwardBetweenRows) {
    setProgress(30, "Releasepakket controleren...");
    Sleep(150);  // past the interval between two moves
    moveFill(40);
    EXPECT_EQ(widthOf(progressFill), 212);
    Sleep(150);
    moveFill(35);
    EXPECT_EQ(widthOf(progressFill), 212);
    EXPECT_EQ(textOf(statusLabel), "Releasepakket controleren...");
    setProgress(55, "Programma veilig plaatsen...");
    EXPECT_EQ(widthOf(progressFill), 291);
    Sleep(150);
    moveFill(54.9);
    EXPECT_EQ(widthOf(progressFill), 291);
    moveFill(82);
    EXPECT_EQ(widthOf(progressFill), 434);
}

TEST(FillWidth, FractionsOfAPercentage) {
    const std::pair<double, int> table[] = {{-1, 1}, {0, 1}, {30, 159}, {30.2, 160}, {54.99, 291}, {100, 530}, {140, 530}};
    for (auto [percent, width] : table) {
        EXPECT_EQ(fillWidthAt(percent), width) << percent;
    }
}

// Runs `work` on a thread of its own, as the worker runs, while this (the UI)
// thread carries out its window calls.
void onWorker(const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        work();
        done = true;
    });
    MSG msg;
    while (!done) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
    worker.join();
}

// The window's answer to a logoff, asked as Windows asks it.
LRESULT answerToLogoff() {
    DWORD_PTR result = 99;
    EXPECT_TRUE(SendMessageTimeoutW(mainWindow, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 5000, &result));
    return static_cast<LRESULT>(result);
}

using ShutdownBlockReasonQueryProc = BOOL(WINAPI*)(HWND, LPWSTR, DWORD*);

// ShutdownBlockReasonQuery where the system has it: Wine 8 has none (its
// ShutdownBlockReasonCreate and ...Destroy are stubs that keep nothing).
ShutdownBlockReasonQueryProc shutdownBlockReasonQuery() {
    return reinterpret_cast<ShutdownBlockReasonQueryProc>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "ShutdownBlockReasonQuery")));
}

// The reason the window gave Windows; nothing when it gave none.
std::optional<std::string> shutdownBlockReason() {
    wchar_t buffer[256] = {};
    DWORD size = 256;
    if (!shutdownBlockReasonQuery()(mainWindow, buffer, &size)) return std::nullopt;
    return toUtf8(buffer);
}

TEST_F(Window, RefusesTheSessionEndExactlyWhileTheWorkerBlocksIt) {
    const LRESULT byDefault = DefWindowProcW(mainWindow, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
    EXPECT_EQ(byDefault, TRUE);
    EXPECT_EQ(answerToLogoff(), byDefault);

    onWorker([] { blockSessionEnd(true); });
    EXPECT_EQ(answerToLogoff(), FALSE);
    EXPECT_EQ(wndProc(mainWindow, WM_QUERYENDSESSION, 0, 0), FALSE) << "a shutdown as well as a logoff";
    // Where the system cannot tell the reason, only the answers can be seen.
    const bool reasonsKept = shutdownBlockReasonQuery() != nullptr;
    if (!reasonsKept) {
        std::printf("[ info ] this system has no ShutdownBlockReasonQuery: the reason is not read back\n");
    } else {
        EXPECT_EQ(shutdownBlockReason(), "KorvaLendo wordt geïnstalleerd. Even geduld alstublieft.");
    }
    // Blocking again while blocked changes nothing.
    onWorker([] { blockSessionEnd(true); });
    EXPECT_EQ(answerToLogoff(), FALSE);

    onWorker([] { blockSessionEnd(false); });
    EXPECT_EQ(answerToLogoff(), byDefault);
    if (reasonsKept) {
        EXPECT_EQ(shutdownBlockReason(), std::nullopt) << "the reason is destroyed with the block";
    }
}

// A screenshot of the window from the screen: background and fill colours,
// and the rest of the track in its own shade, which stands out from the
// background by at least 3:1.
TEST_F(Window, ScreenShowsBackgroundAccentFillAndTrack) {
    SetWindowPos(mainWindow, HWND_TOP, 10, 10, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW);
    setProgress(55, "Programma veilig plaatsen...");
    InvalidateRect(mainWindow, nullptr, TRUE);
    POINT origin{0, 0};
    ClientToScreen(mainWindow, &origin);
    HDC screen = GetDC(nullptr);
    auto pixel = [&](int x, int y) { return GetPixel(screen, origin.x + x, origin.y + y); };
    // The system puts the painted window on screen in its own time: the
    // messages are handled until the fill's last column shows there (20 s
    // at most, against a window that is never painted).
    const ULONGLONG until = GetTickCount64() + 20000;
    do {
        pump();
    } while (pixel(42 + 290, 184) != RGB(54, 211, 153) && GetTickCount64() < until);
    EXPECT_EQ(pixel(10, 10), RGB(7, 17, 31));          // window background
    EXPECT_EQ(pixel(45, 184), RGB(54, 211, 153));       // inside the fill
    EXPECT_EQ(pixel(42 + 290, 184), RGB(54, 211, 153)); // fill's last column (291 wide)
    EXPECT_EQ(pixel(42 + 300, 184), RGB(104, 120, 143)); // track beyond the fill
    EXPECT_EQ(pixel(42 + 529, 184), RGB(104, 120, 143)); // track's last column
    EXPECT_EQ(pixel(42 + 530, 184), RGB(7, 17, 31));      // right of the track
    EXPECT_EQ(pixel(600, 184), RGB(7, 17, 31));
    EXPECT_GE(contrastRatio(pixel(42 + 300, 184), pixel(10, 10)), 3.0);
    ReleaseDC(nullptr, screen);
}

// A worker beside the UI thread, whose end the UI thread can wait for
// together with the messages sent to it.
class Beside {
public:
    explicit Beside(std::function<void()> work) : work_(std::move(work)) {
        done_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        thread_ = std::thread([this] {
            work_();
            SetEvent(done_);
        });
    }
    ~Beside() {
        thread_.join();
        CloseHandle(done_);
    }
    HANDLE done() const { return done_; }
    bool ended() const { return WaitForSingleObject(done_, 0) == WAIT_OBJECT_0; }
    // Handles this thread's messages until the worker has ended.
    void pumpUntilEnded() {
        MSG msg;
        while (MsgWaitForMultipleObjects(1, &done_, FALSE, 60000, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) {
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                if (msg.message != WM_QUIT) DispatchMessageW(&msg);
            }
        }
    }

private:
    std::function<void()> work_;
    HANDLE done_ = nullptr;
    std::thread thread_;
};

// A close is decided (the UI thread will ask) and the UI thread is held
// before its box shows; meanwhile the worker reaches the placement and
// holds the close there. The hold must wait for that question and take its
// answer (a Yes stops the run); a hold as the run fails or ends must keep
// the box from showing at all. Never may the hold return first and the
// question show afterwards, its Yes dropped.
TEST_F(Window, AHoldBetweenTheDecisionAndTheBoxSettlesWithTheQuestion) {
    for (int answer : {IDYES, IDNO}) {
        offerStop();
        ASSERT_EQ(decideClose(), CloseDecision::ask);
        std::atomic<bool> waited{false};
        std::atomic<bool> held{false};
        HANDLE waiting = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        {
            Beside worker([&] {
                held = holdCloseOnceAnswered([&] {
                    waited = true;
                    SetEvent(waiting);
                });
            });
            // The worker either waits for the question or has gone on.
            HANDLE either[] = {waiting, worker.done()};
            ASSERT_NE(WaitForMultipleObjects(2, either, FALSE, 60000), WAIT_TIMEOUT);
            EXPECT_TRUE(waited) << "the placement's hold went on past a question decided before it";
            EXPECT_FALSE(worker.ended()) << "the hold returned before the question was answered";
            testing::MessageBoxProbe probe(GetCurrentProcessId(), answer);
            raiseQuestion(mainWindow);
            worker.pumpUntilEnded();
            EXPECT_EQ(probe.seen().size(), 1u);
        }
        CloseHandle(waiting);
        EXPECT_EQ(held, answer == IDNO) << (answer == IDYES ? "the Yes was dropped" : "the No stopped the run");
        EXPECT_FALSE(stopRequested());
    }

    // The run fails or ends while the question is decided but not yet up.
    offerStop();
    ASSERT_EQ(decideClose(), CloseDecision::ask);
    std::atomic<bool> held{false};
    {
        Beside worker([&] { held = holdClose(); });
        // Until the worker asks this thread to take the box down, or has
        // returned.
        HANDLE done = worker.done();
        ASSERT_NE(MsgWaitForMultipleObjects(1, &done, FALSE, 60000, QS_SENDMESSAGE), WAIT_TIMEOUT);
        testing::MessageBoxProbe probe(GetCurrentProcessId(), IDYES);
        raiseQuestion(mainWindow);
        EXPECT_TRUE(probe.seen().empty()) << "the question showed after the run had held the close";
        worker.pumpUntilEnded();
    }
    EXPECT_TRUE(held);
    EXPECT_FALSE(stopRequested());
}

// The UI thread stops handling its messages right after it decided to ask,
// before its box shows, and the worker goes through the placement: every
// wait on the window ends, the question is taken down unseen, and once the
// window handles its messages again it shows what the worker last set, the
// session's end allowed again.
TEST_F(Window, AStalledWindowDoesNotHangThePlacement) {
    offerStop();
    ASSERT_EQ(decideClose(), CloseDecision::ask);
    std::atomic<bool> held{false};
    {
        Beside worker([&] {
            held = holdCloseOnceAnswered([] {});
            setProgress(55, "Programma veilig plaatsen...");
            blockSessionEnd(true);
            for (double percent = 56; percent <= 81; percent += 5) moveFill(percent);
            blockSessionEnd(false);
            holdClose();
            setProgress(82, "Snelkoppelingen en verwijderfunctie instellen...");
        });
        // This thread handles no message meanwhile.
        EXPECT_EQ(WaitForSingleObject(worker.done(), 120000), WAIT_OBJECT_0) << "the worker hangs on the window";
        testing::MessageBoxProbe probe(GetCurrentProcessId(), IDYES);
        raiseQuestion(mainWindow);
        EXPECT_TRUE(probe.seen().empty()) << "the question showed after the placement";
        worker.pumpUntilEnded();
    }
    pump();
    EXPECT_TRUE(held);
    EXPECT_FALSE(stopRequested());
    EXPECT_EQ(textOf(statusLabel), "Snelkoppelingen en verwijderfunctie instellen...");
    EXPECT_EQ(widthOf(progressFill), fillWidth(82));
    EXPECT_EQ(answerToLogoff(), TRUE);
    // The window answers again: the worker's calls wait for it as before.
    onWorker([] { setProgress(30, "Releasepakket controleren..."); });
    EXPECT_EQ(textOf(statusLabel), "Releasepakket controleren...");
}

// The texts the window shows: the title, the subtitle and every status.
const std::pair<const char*, const char*> shownTexts[] = {
    {"title", "KorvaLendo"},
    {"subtitle", "Veilige Windows-installatie"},
    {"status", "Installatie voorbereiden..."},
    {"status", "Bestaande installatie controleren..."},
    {"status", "Windows-omgeving controleren..."},
    {"status", "Releasepakket controleren..."},
    {"status", "Programma veilig plaatsen..."},
    {"status", "Wachten op je antwoord..."},
    {"status", "Snelkoppelingen en verwijderfunctie instellen..."},
    {"status", "KorvaLendo starten..."},
    {"status", "Installatie voltooid."},
    {"status", "Installatie niet uitgevoerd."},
    {"status", "Installatie afgebroken."},
};

bool sameRect(const RECT& a, const RECT& b) { return EqualRect(&a, &b) != 0; }

std::string describe(const RECT& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + " " + std::to_string(r.right - r.left) + "x" +
           std::to_string(r.bottom - r.top);
}

// Moved to a screen of other scaling (100 to 200 %), the window takes the
// size Windows suggests, and every control, both fonts and the fill's share
// follow the new dpi; no text is cut off at any of them. Back at 96 dpi all
// is as it was laid out.
TEST_F(Window, ADpiChangeLaysEverythingOutAgain) {
    setProgress(82, "Snelkoppelingen en verwijderfunctie instellen...");
    HWND title = FindWindowExW(mainWindow, nullptr, L"STATIC", L"KorvaLendo");
    HWND subtitle = FindWindowExW(mainWindow, nullptr, L"STATIC", L"Veilige Windows-installatie");
    ASSERT_NE(title, nullptr);
    ASSERT_NE(subtitle, nullptr);
    RECT outer;
    GetWindowRect(mainWindow, &outer);
    for (UINT dpi : {144u, 120u, 168u, 192u, 96u}) {
        const Layout expected = layoutAt(dpi);
        RECT suggested{outer.left, outer.top, outer.left + expected.windowWidth, outer.top + expected.windowHeight};
        SendMessageW(mainWindow, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
        RECT now;
        GetWindowRect(mainWindow, &now);
        EXPECT_EQ(now.right - now.left, expected.windowWidth) << dpi;
        EXPECT_EQ(now.bottom - now.top, expected.windowHeight) << dpi;
        RECT client;
        GetClientRect(mainWindow, &client);
        EXPECT_GE(client.right, expected.track.right) << dpi << ": the bar reaches past the window";
        EXPECT_GE(client.bottom, expected.track.bottom) << dpi;

        const std::pair<HWND, RECT> controls[] = {
            {title, expected.title}, {subtitle, expected.subtitle}, {statusLabel, expected.status},
            {progressTrack, expected.track}};
        for (const auto& [control, rect] : controls) {
            EXPECT_TRUE(sameRect(clientRectOf(control), rect))
                << dpi << " dpi: " << describe(clientRectOf(control)) << ", not " << describe(rect);
        }
        RECT fill = clientRectOf(progressFill);
        RECT fillExpected = expected.track;
        fillExpected.right = fillExpected.left + expected.fillWidth(82);
        EXPECT_TRUE(sameRect(fill, fillExpected)) << dpi << " dpi: fill " << describe(fill);

        for (const auto& [control, height] : {std::pair{title, expected.titleFontHeight},
                                              {subtitle, expected.bodyFontHeight},
                                              {statusLabel, expected.bodyFontHeight}}) {
            LOGFONTW font{};
            ASSERT_TRUE(GetObjectW(reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)), sizeof font, &font));
            EXPECT_EQ(font.lfHeight, height) << dpi;
            EXPECT_STREQ(font.lfFaceName, L"Segoe UI");
        }

        HDC dc = GetDC(mainWindow);
        for (const auto& [where, text] : shownTexts) {
            HWND control = std::string(where) == "title" ? title : std::string(where) == "subtitle" ? subtitle : statusLabel;
            HGDIOBJ previous = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)));
            std::wstring wide = toWide(text);
            SIZE extent{};
            ASSERT_TRUE(GetTextExtentPoint32W(dc, wide.c_str(), static_cast<int>(wide.size()), &extent));
            RECT box;
            GetClientRect(control, &box);
            EXPECT_LE(extent.cx, box.right) << dpi << " dpi: \"" << text << "\" cut off";
            EXPECT_LE(extent.cy, box.bottom) << dpi << " dpi: \"" << text << "\" cut off";
            SelectObject(dc, previous);
        }
        ReleaseDC(mainWindow, dc);
    }
    EXPECT_EQ(windowLayout().dpi, 96u);
    EXPECT_EQ(widthOf(progressFill), 434);
}

// The colour at a point of the window's client area on screen, once the
// window is painted there: the messages are handled until it shows `color`
// (20 s at most, against a window that is never painted).
COLORREF pixelOnceShown(int x, int y, COLORREF color) {
    POINT origin{0, 0};
    ClientToScreen(mainWindow, &origin);
    HDC screen = GetDC(nullptr);
    COLORREF seen = CLR_INVALID;
    const ULONGLONG until = GetTickCount64() + 20000;
    do {
        pump();
        seen = GetPixel(screen, origin.x + x, origin.y + y);
    } while (seen != color && GetTickCount64() < until);
    ReleaseDC(nullptr, screen);
    return seen;
}

COLORREF brushColor(HBRUSH brush) {
    LOGBRUSH info{};
    return GetObjectW(brush, sizeof info, &info) ? info.lbColor : CLR_INVALID;
}

// In high contrast the window draws with the system's pairs, brushes made
// anew: the background and text, the fill in the highlight colour, and the
// track in the window colour framed in the text colour. The system's
// settings message brings back what the system asks for (under Wine, where
// high contrast is never on, the window's own colours).
TEST_F(Window, HighContrastDrawsWithTheSystemsPairs) {
    SetWindowPos(mainWindow, HWND_TOP, 10, 10, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW);
    setProgress(55, "Programma veilig plaatsen...");
    const SystemColors system{RGB(0, 0, 0), RGB(255, 255, 0), RGB(0, 255, 255)};
    HBRUSH ownBackground = backgroundBrush;
    applyPalette(paletteFor(true, system));
    EXPECT_NE(backgroundBrush, ownBackground);
    EXPECT_EQ(brushColor(backgroundBrush), RGB(0, 0, 0));
    EXPECT_EQ(brushColor(accentBrush), RGB(0, 255, 255));
    EXPECT_EQ(reinterpret_cast<HBRUSH>(GetClassLongPtrW(mainWindow, GCLP_HBRBACKGROUND)), backgroundBrush);
    HDC dc = CreateCompatibleDC(nullptr);
    EXPECT_EQ(reinterpret_cast<HBRUSH>(wndProc(mainWindow, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                                               reinterpret_cast<LPARAM>(statusLabel))),
              backgroundBrush);
    EXPECT_EQ(GetTextColor(dc), RGB(255, 255, 0));

    EXPECT_EQ(pixelOnceShown(42 + 529, 184, RGB(255, 255, 0)), RGB(255, 255, 0));  // the frame's right edge
    EXPECT_EQ(pixelOnceShown(42 + 400, 178, RGB(255, 255, 0)), RGB(255, 255, 0));  // its top edge
    EXPECT_EQ(pixelOnceShown(42 + 400, 184, RGB(0, 0, 0)), RGB(0, 0, 0));          // the track inside it
    EXPECT_EQ(pixelOnceShown(45, 184, RGB(0, 255, 255)), RGB(0, 255, 255));        // the fill
    EXPECT_EQ(pixelOnceShown(10, 10, RGB(0, 0, 0)), RGB(0, 0, 0));                 // the background

    SendMessageW(mainWindow, WM_SYSCOLORCHANGE, 0, 0);
    EXPECT_EQ(windowPalette(), systemPalette());
    if (!windowPalette().trackBorder) {
        EXPECT_EQ(brushColor(backgroundBrush), RGB(7, 17, 31));
        EXPECT_EQ(brushColor(accentBrush), RGB(54, 211, 153));
        EXPECT_EQ(brushColor(trackBrush), RGB(104, 120, 143));
        wndProc(mainWindow, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(statusLabel));
        EXPECT_EQ(GetTextColor(dc), RGB(231, 240, 241));
        EXPECT_EQ(pixelOnceShown(42 + 400, 184, RGB(104, 120, 143)), RGB(104, 120, 143));
    }
    DeleteDC(dc);
}

// The process says it is aware of each monitor's scaling.
TEST(DpiAwareness, DeclaredPerMonitor) {
    DpiDeclaration declared = declareDpiAwareness();
    EXPECT_NE(declared, DpiDeclaration::none);
    std::printf("[ info ] declared %s\n", declared == DpiDeclaration::perMonitorV2 ? "per monitor (v2)" : "per monitor");
    EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()), DPI_AWARENESS_PER_MONITOR_AWARE);
}

// The session ends after all while the question is up and the worker waits
// for its answer at the placement: the box goes at once, and the worker goes
// on to find the session ending. (Last: the session's end stays for the rest
// of this process.)
TEST_F(Window, TheSessionsEndTakesTheQuestionDown) {
    offerStop();
    std::atomic<bool> held{false};
    std::atomic<bool> boxGone{false};
    const DWORD uiThread = GetCurrentThreadId();
    std::thread user([&] {
        HWND box = waitForOwnedBox(uiThread);
        if (box == nullptr) return;
        std::atomic<bool> waiting{false};
        std::thread worker([&] { held = holdCloseOnceAnswered([&] { waiting = true; }); });
        while (!waiting) std::this_thread::yield();
        SendMessageW(mainWindow, WM_ENDSESSION, TRUE, 0);
        worker.join();
        boxGone = !IsWindow(box) || !IsWindowVisible(box);
    });
    EXPECT_EQ(SendMessageW(mainWindow, WM_CLOSE, 0, 0), 0);
    user.join();
    EXPECT_TRUE(boxGone) << "the question stayed up";
    EXPECT_TRUE(held) << "the end of the session was taken for a Yes";
    EXPECT_TRUE(sessionEnding());
}

}  // namespace
}  // namespace korva
