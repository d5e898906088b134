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
//
// A poll from outside can miss a state that lasts a millisecond; this cannot.
// The status line is the static at client (42,112) of size 530x30, the fill the
// static moved to (42,178) with height 12; changes of the fill are logged from
// the first change of the status line on (before it the window is still being
// made). Every top-level window of the thread that is shown (WM_SHOWWINDOW, or
// a move that shows it), message boxes of the thread included, is logged as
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
    if ((m.message != WM_SETTEXT && m.message != WM_WINDOWPOSCHANGED) || !isStatic(m.hwnd) ||
        !isInstallerChild(m.hwnd)) {
        return;
    }
    if (m.message == WM_SETTEXT) {
        RECT r;
        GetWindowRect(m.hwnd, &r);
        MapWindowPoints(nullptr, GetParent(m.hwnd), reinterpret_cast<POINT*>(&r), 2);
        if (r.left == 42 && r.top == 112 && r.right - r.left == 530 && r.bottom - r.top == 30) {
            statusSeen = true;
            const auto* text = reinterpret_cast<const wchar_t*>(m.lParam);
            append("status\t" + (text ? utf8(text) : std::string()) + "\n");
        }
        return;
    }
    const auto* pos = reinterpret_cast<const WINDOWPOS*>(m.lParam);
    if (statusSeen && pos != nullptr && !(pos->flags & SWP_NOSIZE) && pos->x == 42 && pos->y == 178 && pos->cy == 12) {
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
