#include "ui/report.h"

#include <windows.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <mutex>

#include "base/text.h"
#include "base/winapi.h"
#include "ui/accessible.h"
#include "ui/window.h"

namespace korva {

namespace {

// Held by setProgress for its whole duration, so that concurrent calls follow
// one another whole, text and width together.
std::mutex progressMutex;

// The fill's width as last set, and when moveFill last moved it; under
// progressMutex.
int shownWidth = 0;
ULONGLONG lastMove = 0;
constexpr ULONGLONG fillInterval = 100;  // ms

// The fill's width at 96 dpi is `width`: the UI thread moves it to the same
// share of the track at the window's scaling (placeFillMessage).
void placeFill(double percent, int width) {
    shownWidth = width;
    auto bits = std::bit_cast<uint64_t>(std::clamp(percent, 0.0, 100.0));
    ignoreFailure(WINAPI_PROC("user32.dll", SendMessageW)(mainWindow, placeFillMessage, static_cast<WPARAM>(bits), 0));
}

}  // namespace

int fillWidth(int64_t percent) {
    int64_t clamped = std::clamp<int64_t>(percent, 0, 100);
    int width = static_cast<int>(clamped * progressWidth / 100);
    return width == 0 ? 1 : width;
}

void setProgress(int64_t percent, std::string_view status) {
    std::lock_guard<std::mutex> lock(progressMutex);
    std::wstring text = toWide(status);
    // The window shows what it can; the run does not depend on it.
    ignoreFailure(WINAPI_PROC("user32.dll", SetWindowTextW)(statusLabel, text.c_str()));
    // The status is the line's name; read without focus as a live region.
    raiseWinEvent(EVENT_OBJECT_NAMECHANGE, statusLabel);
    raiseWinEvent(EVENT_OBJECT_LIVEREGIONCHANGED, statusLabel);
    placeFill(static_cast<double>(std::clamp<int64_t>(percent, 0, 100)), fillWidth(percent));
}

int fillWidthAt(double percent) {
    double clamped = std::clamp(percent, 0.0, 100.0);
    int width = static_cast<int>(clamped * progressWidth / 100);
    return width == 0 ? 1 : width;
}

void moveFill(double percent) {
    std::lock_guard<std::mutex> lock(progressMutex);
    int width = fillWidthAt(percent);
    if (width <= shownWidth) {
        return;
    }
    ULONGLONG now = GetTickCount64();
    if (now - lastMove < fillInterval) {
        return;
    }
    lastMove = now;
    placeFill(percent, width);
}

int messageBox(std::string_view title, std::string_view text, uintptr_t flags) {
    std::wstring wtitle = toWide(title);
    std::wstring wtext = toWide(text);
    // A box that cannot be shown answers 0, as MessageBoxW does when it fails.
    return WINAPI_PROC("user32.dll", MessageBoxW)(mainWindow, wtext.c_str(), wtitle.c_str(), static_cast<UINT>(flags))
        .value_or(0);
}

void blockSessionEnd(bool blocked) {
    // Sent, not posted: the worker goes on only once the UI thread holds the
    // block, and the UI thread carries it out while it waits for messages.
    // Where it cannot be sent, the window never refuses, as without a window.
    ignoreFailure(WINAPI_PROC("user32.dll", SendMessageW)(mainWindow, blockSessionEndMessage, blocked ? 1 : 0, 0));
}

}  // namespace korva
