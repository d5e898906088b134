#include "ui/report.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>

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

// What the window is to show, as the last call set it, and how many texts
// have been set; under wantedMutex, which the UI thread takes too (never
// progressMutex, which a worker holds while it waits for the UI thread).
std::mutex wantedMutex;
std::wstring wantedText;
// The fill's share of the track, which the UI thread places at the window's
// scaling.
double wantedPercent = 0;
uint64_t wantedTexts = 0;
// The texts the UI thread has shown; UI thread only.
uint64_t shownTexts = 0;

// Has the UI thread show what is wanted now; under progressMutex. `width` is
// the fill's width at 96 dpi, by which moveFill tells a move that shows.
void want(const std::wstring* text, double percent, int width) {
    shownWidth = width;
    {
        std::lock_guard<std::mutex> lock(wantedMutex);
        if (text != nullptr) {
            wantedText = *text;
            ++wantedTexts;
        }
        wantedPercent = std::clamp(percent, 0.0, 100.0);
    }
    // A window that does not answer in time shows it once it handles its
    // messages again; the run goes on.
    handleOnWindowThread(showProgressMessage);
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
    want(&text, static_cast<double>(std::clamp<int64_t>(percent, 0, 100)), fillWidth(percent));
}

void showWantedProgress() {
    std::wstring text;
    double percent = 0;
    bool newText = false;
    {
        std::lock_guard<std::mutex> lock(wantedMutex);
        newText = wantedTexts != shownTexts;
        shownTexts = wantedTexts;
        if (newText) {
            text = wantedText;
        }
        percent = wantedPercent;
    }
    // The window shows what it can; the run does not depend on it. The text
    // goes first, then the fill.
    if (newText) {
        ignoreFailure(WINAPI_PROC("user32.dll", SetWindowTextW)(statusLabel, text.c_str()));
        // The status is the line's name; read without focus as a live region.
        raiseWinEvent(EVENT_OBJECT_NAMECHANGE, statusLabel);
        raiseWinEvent(EVENT_OBJECT_LIVEREGIONCHANGED, statusLabel);
    }
    showFillAt(percent);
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
    want(nullptr, percent, width);
}

int messageBox(std::string_view title, std::string_view text, uintptr_t flags) {
    std::wstring wtitle = toWide(title);
    std::wstring wtext = toWide(text);
    // A box that cannot be shown answers 0, as MessageBoxW does when it fails.
    return WINAPI_PROC("user32.dll", MessageBoxW)(mainWindow, wtext.c_str(), wtitle.c_str(), static_cast<UINT>(flags))
        .value_or(0);
}

void blockSessionEnd(bool blocked) {
    // The worker goes on once the UI thread holds the block, and the UI
    // thread carries it out while it waits for messages. A window that does
    // not answer in time applies it when it handles its messages again:
    // what is placed meanwhile is whole after a kill all the same. Without a
    // window it changes nothing.
    wantSessionEndBlocked(blocked);
    handleOnWindowThread(blockSessionEndMessage);
}

}  // namespace korva
