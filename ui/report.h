// Progress and message reporting.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace korva {

// The fill's width for a percentage: clamped to 0..100, times 530 / 100,
// never less than 1.
int fillWidth(int64_t percent);

void setProgress(int64_t percent, std::string_view status);
// Moves the fill on toward `percent` between two setProgress rows, the
// status text unchanged: only forward, only when its width changes, and at
// most about every 100 ms (fillInterval); other calls return at once.
void moveFill(double percent);
// The fill's width for a fraction of a percentage, as fillWidth.
int fillWidthAt(double percent);
// Shows a modal box owned by the installer window (without owner where there
// is none) and returns the button pressed (IDOK, IDYES, IDNO, ...), or 0
// when the box could not be shown.
int messageBox(std::string_view title, std::string_view text, uintptr_t flags);

// What a run tells the user, as a message box would: a title, a text and the
// box's flags. Shown as a box, written to the log, or both, as the run's
// switches say.
using Tell = std::function<void(std::string_view title, std::string_view text, uintptr_t flags)>;

// Refuses (true) or allows again (false) the end of the Windows session while
// files are being placed or restored: the installer window answers
// WM_QUERYENDSESSION with FALSE and gives Windows its reason. Callable from
// any thread; returns once the UI thread has made the change. Without a
// window it changes nothing.
void blockSessionEnd(bool blocked);

}  // namespace korva
