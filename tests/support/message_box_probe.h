// Finds message boxes as a user would see them, reads their title, text and
// icon, and presses OK. Runs on a thread of its own while the code under test
// blocks in its box.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korva::testing {

struct SeenBox {
    std::string title;
    std::string text;
    // MB_ICONERROR (16), MB_ICONINFORMATION (64), MB_ICONWARNING (48),
    // MB_ICONQUESTION (32), or 0 when no known icon was found.
    UINT icon = 0;
    HWND owner = nullptr;
    // The identifiers of its buttons (IDOK, IDYES, IDNO, ...), in order.
    std::vector<int> buttons;
    // The box itself, as found (MessageBoxProbe).
    HWND window = nullptr;
};

// The answer of a MessageBoxProbe that reads each box and leaves it open, for
// the test to answer when it chooses (pressButton with SeenBox::window).
inline constexpr int leaveBoxOpen = 0;

// A window's text and its class name, of any process's window.
std::string windowText(HWND window);
std::string className(HWND window);

// Reads one message box window.
SeenBox readMessageBox(HWND box);
// Presses the box's OK button.
void pressOk(HWND box);
// Presses the button with the identifier `button` (IDYES, IDNO, ...) where
// the box has one, else OK.
void pressButton(HWND box, int button);

class MessageBoxProbe {
public:
    // Watches boxes of the given process (0: of any process), and answers
    // each with `button` where it has one, else with OK; leaveBoxOpen
    // answers none.
    explicit MessageBoxProbe(DWORD processId = GetCurrentProcessId(), int button = IDOK);
    ~MessageBoxProbe();
    MessageBoxProbe(const MessageBoxProbe&) = delete;
    MessageBoxProbe& operator=(const MessageBoxProbe&) = delete;

    // Waits until at least `count` boxes were seen and dismissed.
    bool waitFor(size_t count, std::chrono::milliseconds timeout);
    std::vector<SeenBox> seen() const;

private:
    void run();

    DWORD processId_;
    int button_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<SeenBox> seen_;
    std::vector<HWND> handled_;
    std::thread thread_;
};

}  // namespace korva::testing
