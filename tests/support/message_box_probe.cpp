#include "tests/support/message_box_probe.h"

#include <algorithm>
#include <cstdlib>

#include "base/text.h"
#include "tests/support/screenshot.h"

namespace korva::testing {

namespace {

struct KnownIcon {
    LPCWSTR id;
    UINT flag;
};
const KnownIcon knownIcons[] = {{IDI_HAND, MB_ICONERROR},
                                {IDI_ASTERISK, MB_ICONINFORMATION},
                                {IDI_EXCLAMATION, MB_ICONWARNING},
                                {IDI_QUESTION, MB_ICONQUESTION}};

UINT iconFlag(HICON icon) {
    for (const KnownIcon& k : knownIcons) {
        if (LoadIconW(nullptr, k.id) == icon) {
            return k.flag;
        }
    }
    return 0;
}

// The icon as drawn by this process on a plain background.
Screenshot drawnIcon(LPCWSTR id, int width, int height, COLORREF background) {
    Screenshot out;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ old = SelectObject(memory, bitmap);
    RECT all{0, 0, width, height};
    HBRUSH brush = CreateSolidBrush(background);
    FillRect(memory, &all, brush);
    DeleteObject(brush);
    DrawIconEx(memory, 0, 0, LoadIconW(nullptr, id), 0, 0, 0, nullptr, DI_NORMAL | DI_DEFAULTSIZE);
    out.width = width;
    out.height = height;
    out.rgb.resize(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            COLORREF c = GetPixel(memory, x, y);
            uint8_t* p = &out.rgb[(static_cast<size_t>(y) * width + x) * 3];
            p[0] = GetRValue(c);
            p[1] = GetGValue(c);
            p[2] = GetBValue(c);
        }
    }
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return out;
}

// An icon handle of another process cannot be compared with this process's
// own: the icon control as it shows on screen is compared with each known
// icon drawn here, and the closest one wins when it is close enough.
UINT iconFlagFromScreen(HWND control) {
    RECT r;
    if (!GetWindowRect(control, &r)) return 0;
    RECT around{r.left - 1, r.top - 1, r.right, r.bottom};
    Screenshot seen = captureScreen(around);
    if (seen.width < 2 || seen.height < 2) return 0;
    COLORREF background = seen.at(0, 0);
    int width = seen.width - 1;
    int height = seen.height - 1;
    UINT best = 0;
    double bestDistance = 1e300;
    for (const KnownIcon& k : knownIcons) {
        Screenshot drawn = drawnIcon(k.id, width, height, background);
        double distance = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                COLORREF a = seen.at(x + 1, y + 1), b = drawn.at(x, y);
                distance += std::abs(GetRValue(a) - GetRValue(b)) + std::abs(GetGValue(a) - GetGValue(b)) +
                            std::abs(GetBValue(a) - GetBValue(b));
            }
        }
        if (distance < bestDistance) {
            bestDistance = distance;
            best = k.flag;
        }
    }
    // On average within 8 levels a channel.
    return bestDistance <= 8.0 * 3 * width * height ? best : 0;
}

struct FindState {
    DWORD processId;
    std::vector<HWND> boxes;
};

BOOL CALLBACK collectBoxes(HWND window, LPARAM parameter) {
    auto* state = reinterpret_cast<FindState*>(parameter);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if ((state->processId == 0 || owner == state->processId) && IsWindowVisible(window) &&
        className(window) == "#32770") {
        state->boxes.push_back(window);
    }
    return TRUE;
}

}  // namespace

std::string windowText(HWND window) {
    int length = GetWindowTextLengthW(window);
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    int n = GetWindowTextW(window, text.data(), length + 1);
    text.resize(static_cast<size_t>(std::max(n, 0)));
    return toUtf8(text);
}

std::string className(HWND window) {
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return toUtf8(name);
}

SeenBox readMessageBox(HWND box) {
    SeenBox seen;
    seen.title = windowText(box);
    seen.owner = GetWindow(box, GW_OWNER);
    // The message text is the static control with identifier 0xFFFF.
    if (HWND text = GetDlgItem(box, 0xFFFF)) {
        seen.text = windowText(text);
    }
    for (HWND child = GetWindow(box, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
        if (className(child) == "Button" || className(child) == "BUTTON") {
            seen.buttons.push_back(GetDlgCtrlID(child));
        }
        if (className(child) == "Static" || className(child) == "STATIC") {
            if ((GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
                auto icon = reinterpret_cast<HICON>(SendMessageW(child, STM_GETICON, 0, 0));
                seen.icon = iconFlag(icon);
                // A box of another process: read the icon off the screen,
                // with the box brought above any other window, until it has
                // been painted (a guard of 20 s against a box that never is).
                if (seen.icon == 0 && icon != nullptr) {
                    SetWindowPos(box, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
                    const ULONGLONG until = GetTickCount64() + 20000;
                    while ((seen.icon = iconFlagFromScreen(child)) == 0 && GetTickCount64() < until && IsWindow(box)) {
                        Sleep(25);
                    }
                }
            }
        }
    }
    return seen;
}

void pressOk(HWND box) {
    if (HWND ok = GetDlgItem(box, IDOK)) {
        PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(ok));
    } else {
        PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    }
}

void pressButton(HWND box, int button) {
    HWND control = GetDlgItem(box, button);
    if (control == nullptr) {
        pressOk(box);
        return;
    }
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), reinterpret_cast<LPARAM>(control));
}

MessageBoxProbe::MessageBoxProbe(DWORD processId, int button)
    : processId_(processId), button_(button), thread_([this] { run(); }) {}

MessageBoxProbe::~MessageBoxProbe() {
    stop_ = true;
    thread_.join();
}

void MessageBoxProbe::run() {
    while (!stop_) {
        FindState state{processId_, {}};
        EnumWindows(collectBoxes, reinterpret_cast<LPARAM>(&state));
        for (HWND box : state.boxes) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (std::find(handled_.begin(), handled_.end(), box) != handled_.end()) {
                    continue;
                }
            }
            // Give the box a moment to finish building its controls.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            SeenBox seen = readMessageBox(box);
            seen.window = box;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                handled_.push_back(box);
                seen_.push_back(std::move(seen));
            }
            if (button_ != leaveBoxOpen) pressButton(box, button_);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool MessageBoxProbe::waitFor(size_t count, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (seen_.size() >= count) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::vector<SeenBox> MessageBoxProbe::seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

}  // namespace korva::testing
