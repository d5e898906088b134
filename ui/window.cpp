#include "ui/window.h"

#include "base/text.h"
#include "base/winapi.h"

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
        WINAPI_PROC("user32.dll", ShutdownBlockReasonCreate)(window, reason.c_str());
    } else {
        WINAPI_PROC("user32.dll", ShutdownBlockReasonDestroy)(window);
    }
}

// A proportional sans-serif face: Segoe UI where it is installed, the
// system's sans-serif face elsewhere. The font mapper weighs the pitch above
// the face name, so a fixed pitch here would give a typewriter face.
constexpr BYTE fontPitchAndFamily = VARIABLE_PITCH | FF_SWISS;

HFONT makeFont(int height, int weight) {
    return WINAPI_PROC("gdi32.dll", CreateFontW)(height, 0, 0, 0, weight, 0, 0, 0, DEFAULT_CHARSET,
                                                 OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                                                 DEFAULT_QUALITY, fontPitchAndFamily, L"Segoe UI");
}

}  // namespace

HWND childStatic(HWND parent, std::string_view text, int x, int y, int width, int height, HFONT font) {
    std::wstring wtext = toWide(text);
    HWND control = WINAPI_PROC("user32.dll", CreateWindowExW)(
        0, L"STATIC", wtext.c_str(), staticStyle, x, y, width, height, parent, nullptr, nullptr, nullptr);
    WINAPI_PROC("user32.dll", SendMessageW)(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), 1);
    return control;
}

Status createUI() {
    backgroundBrush = WINAPI_PROC("gdi32.dll", CreateSolidBrush)(backgroundColor);
    accentBrush = WINAPI_PROC("gdi32.dll", CreateSolidBrush)(accentColor);
    titleFont = makeFont(26, FW_SEMIBOLD);
    bodyFont = makeFont(17, FW_NORMAL);

    HINSTANCE instance = WINAPI_PROC("kernel32.dll", GetModuleHandleW)(nullptr);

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
    if (WINAPI_PROC("user32.dll", RegisterClassExW)(&wndClassEx) == 0) {
        return lastError();
    }

    std::wstring title = toWide(installerTitle);
    HWND window = WINAPI_PROC("user32.dll", CreateWindowExW)(
        0, windowClassName, title.c_str(), windowStyle, CW_USEDEFAULT, CW_USEDEFAULT, windowWidth,
        windowHeight, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) {
        return lastError();
    }
    mainWindow = window;

    childStatic(mainWindow, "KorvaLendo", 42, 28, 530, 34, titleFont);
    childStatic(mainWindow, "Veilige Windows-installatie", 42, 67, 530, 26, bodyFont);
    statusLabel = childStatic(mainWindow, "Installatie voorbereiden...", 42, 112, 530, 30, bodyFont);
    progressTrack = childStatic(mainWindow, "", progressLeft, progressTop, progressWidth, progressHeight, bodyFont);
    progressFill = childStatic(mainWindow, "", progressLeft, progressTop, 1, progressHeight, bodyFont);

    WINAPI_PROC("user32.dll", ShowWindow)(mainWindow, SW_SHOW);
    WINAPI_PROC("user32.dll", UpdateWindow)(mainWindow);
    return {};
}

LRESULT CALLBACK wndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_DESTROY:
        case WM_CLOSE:
            // A close never destroys the window: the message loop ends and the
            // entry point decides when the process may end.
            WINAPI_PROC("user32.dll", PostQuitMessage)(0);
            return 0;
        case WM_CTLCOLORSTATIC: {
            HDC dc = reinterpret_cast<HDC>(wParam);
            WINAPI_PROC("gdi32.dll", SetTextColor)(dc, textColor);
            WINAPI_PROC("gdi32.dll", SetBkMode)(dc, TRANSPARENT);
            HBRUSH brush = reinterpret_cast<HWND>(lParam) == progressFill ? accentBrush : backgroundBrush;
            return reinterpret_cast<LRESULT>(brush);
        }
        case WM_QUERYENDSESSION:
            // Files are being placed or restored: the session must not end
            // now. Otherwise the default answer.
            if (sessionEndBlocked) {
                return FALSE;
            }
            return WINAPI_PROC("user32.dll", DefWindowProcW)(window, message, wParam, lParam);
        case blockSessionEndMessage:
            setSessionEndBlocked(window, wParam != 0);
            return 0;
        default:
            return WINAPI_PROC("user32.dll", DefWindowProcW)(window, message, wParam, lParam);
    }
}

}  // namespace korva
