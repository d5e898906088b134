#include "tests/support/message_box_probe.h"

#include <algorithm>

#include "base/text.h"

namespace korva::testing {

namespace {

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

UINT iconFlag(HICON icon) {
    struct Known {
        LPCWSTR id;
        UINT flag;
    };
    static const Known known[] = {{IDI_HAND, MB_ICONERROR},
                                  {IDI_ASTERISK, MB_ICONINFORMATION},
                                  {IDI_EXCLAMATION, MB_ICONWARNING},
                                  {IDI_QUESTION, MB_ICONQUESTION}};
    for (const Known& k : known) {
        if (LoadIconW(nullptr, k.id) == icon) {
            return k.flag;
        }
    }
    return 0;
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

SeenBox readMessageBox(HWND box) {
    SeenBox seen;
    seen.title = windowText(box);
    seen.owner = GetWindow(box, GW_OWNER);
    // The message text is the static control with identifier 0xFFFF.
    if (HWND text = GetDlgItem(box, 0xFFFF)) {
        seen.text = windowText(text);
    }
    for (HWND child = GetWindow(box, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
        if (className(child) == "Static" || className(child) == "STATIC") {
            if ((GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
                auto icon = reinterpret_cast<HICON>(SendMessageW(child, STM_GETICON, 0, 0));
                seen.icon = iconFlag(icon);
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

MessageBoxProbe::MessageBoxProbe(DWORD processId) : processId_(processId), thread_([this] { run(); }) {}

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
            {
                std::lock_guard<std::mutex> lock(mutex_);
                handled_.push_back(box);
                seen_.push_back(std::move(seen));
            }
            pressOk(box);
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
