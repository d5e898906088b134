// A window hook that the end-to-end tests set on the installer's UI thread
// (SetWindowsHookExW with WH_CALLWNDPROC and this library): the system loads
// the library into the installer and calls korvaWindowLogHook with every
// message sent to a window of that thread. Each change of the status line and
// of the progress fill is appended, as it happens, to the file named by the
// installer's environment variable KORVA_E2E_WINDOW_LOG, one a line, after
// the milliseconds since the system started (GetTickCount64):
//
//   <ms><TAB>status<TAB><the new text, UTF-8>
//   <ms><TAB>fill<TAB><the new width in pixels>
//   <ms><TAB>text<TAB><box w>,<h><TAB><extent cx>,<cy><TAB><font height><TAB><the text, UTF-8>
//
// A poll from outside can miss a state that lasts a millisecond; this cannot.
// The status line is the static at client (42,112) of size 530x30, the fill the
// static moved to (42,178) with height 12, each figure scaled by the window's
// dpi / 96; changes of the fill are logged from the first change of the
// status line on (before it the window is still being made). A text line
// tells, for each font a static with text is given and each new status, the
// control's client size, the size the text takes in the control's font, and
// the font's height (LOGFONT's lfHeight). Every top-level window of the
// thread that is shown (WM_SHOWWINDOW, or a move that shows it), message
// boxes of the thread included, is logged as
//
//   <ms><TAB>shown<TAB><its class name>
#include <windows.h>

#include <string>

namespace {

bool statusSeen = false;

bool isStatic(HWND window) {
    wchar_t name[16] = {};
    GetClassNameW(window, name, 16);
    return lstrcmpiW(name, L"Static") == 0;
}

bool isInstallerChild(HWND window) {
    HWND parent = GetParent(window);
    wchar_t name[64] = {};
    return parent != nullptr && GetClassNameW(parent, name, 64) > 0 &&
           lstrcmpW(name, L"KorvaLendoProductionInstaller") == 0;
}

void append(const std::string& change) {
    std::string line = std::to_string(GetTickCount64()) + "\t" + change;
    wchar_t path[1024];
    DWORD n = GetEnvironmentVariableW(L"KORVA_E2E_WINDOW_LOG", path, 1024);
    if (n == 0 || n >= 1024) return;
    HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
}

std::string utf8(const wchar_t* text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

// A length of the layout at 96 dpi at the window's scaling.
int scaled(HWND control, int length) {
    UINT dpi = GetDpiForWindow(GetParent(control));
    return MulDiv(length, dpi != 0 ? static_cast<int>(dpi) : 96, 96);
}

// The text line for `text` shown in `control` with `font`.
void appendText(HWND control, HFONT font, const wchar_t* text) {
    if (text == nullptr || *text == L'\0') return;
    RECT box{};
    GetClientRect(control, &box);
    LOGFONTW info{};
    GetObjectW(font, sizeof info, &info);
    SIZE extent{};
    HDC dc = GetDC(control);
    HGDIOBJ previous = SelectObject(dc, font);
    GetTextExtentPoint32W(dc, text, lstrlenW(text), &extent);
    SelectObject(dc, previous);
    ReleaseDC(control, dc);
    append("text\t" + std::to_string(box.right) + "," + std::to_string(box.bottom) + "\t" + std::to_string(extent.cx) +
           "," + std::to_string(extent.cy) + "\t" + std::to_string(info.lfHeight) + "\t" + utf8(text) + "\n");
}

bool isShown(const CWPSTRUCT& m) {
    if (m.message == WM_SHOWWINDOW) {
        return m.wParam != FALSE;
    }
    const auto* pos = reinterpret_cast<const WINDOWPOS*>(m.lParam);
    return m.message == WM_WINDOWPOSCHANGED && pos != nullptr && (pos->flags & SWP_SHOWWINDOW) != 0;
}

void record(const CWPSTRUCT& m) {
    if (isShown(m) && (GetWindowLongW(m.hwnd, GWL_STYLE) & WS_CHILD) == 0) {
        wchar_t name[128] = {};
        GetClassNameW(m.hwnd, name, 128);
        append("shown\t" + utf8(name) + "\n");
        return;
    }
    if ((m.message != WM_SETTEXT && m.message != WM_WINDOWPOSCHANGED && m.message != WM_SETFONT) ||
        !isStatic(m.hwnd) || !isInstallerChild(m.hwnd)) {
        return;
    }
    if (m.message == WM_SETFONT) {
        wchar_t text[256] = {};
        GetWindowTextW(m.hwnd, text, 256);
        appendText(m.hwnd, reinterpret_cast<HFONT>(m.wParam), text);
        return;
    }
    if (m.message == WM_SETTEXT) {
        RECT r;
        GetWindowRect(m.hwnd, &r);
        MapWindowPoints(nullptr, GetParent(m.hwnd), reinterpret_cast<POINT*>(&r), 2);
        if (r.left == scaled(m.hwnd, 42) && r.top == scaled(m.hwnd, 112) && r.right - r.left == scaled(m.hwnd, 530) &&
            r.bottom - r.top == scaled(m.hwnd, 30)) {
            statusSeen = true;
            const auto* text = reinterpret_cast<const wchar_t*>(m.lParam);
            append("status\t" + (text ? utf8(text) : std::string()) + "\n");
            appendText(m.hwnd, reinterpret_cast<HFONT>(SendMessageW(m.hwnd, WM_GETFONT, 0, 0)), text);
        }
        return;
    }
    const auto* pos = reinterpret_cast<const WINDOWPOS*>(m.lParam);
    if (statusSeen && pos != nullptr && !(pos->flags & SWP_NOSIZE) && pos->x == scaled(m.hwnd, 42) &&
        pos->y == scaled(m.hwnd, 178) && pos->cy == scaled(m.hwnd, 12)) {
        append("fill\t" + std::to_string(pos->cx) + "\n");
    }
}

}  // namespace

extern "C" __declspec(dllexport) LRESULT CALLBACK korvaWindowLogHook(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HC_ACTION && lParam != 0) {
        record(*reinterpret_cast<const CWPSTRUCT*>(lParam));
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
