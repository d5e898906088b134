// The installer window.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "ui/appearance.h"

namespace korva {

// Made by createUI on the UI thread before the worker starts, never changed
// afterwards. All zero in the uninstall mode.
extern HWND mainWindow;
extern HWND statusLabel;
extern HWND progressTrack;
extern HWND progressFill;
extern HBRUSH backgroundBrush;
extern HBRUSH accentBrush;
extern HFONT titleFont;
extern HFONT bodyFont;
// The unfilled track's brush, and the frame drawn around it where the palette
// has one (null where not).
extern HBRUSH trackBrush;
extern HBRUSH trackBorderBrush;

// The progress bar at 96 dpi; layoutAt (ui/appearance.h) gives it at others.
inline constexpr int progressLeft = 42;
inline constexpr int progressTop = 178;
inline constexpr int progressHeight = 12;
inline constexpr int progressWidth = 530;

inline constexpr std::string_view installerTitle = "KorvaLendo installeren";

// The reason the window gives Windows while it refuses the end of the session.
inline constexpr std::string_view sessionEndBlockedReason =
    "KorvaLendo wordt geïnstalleerd. Even geduld alstublieft.";

// Sent to mainWindow to refuse the end of the session or to allow it again,
// as wantSessionEndBlocked() last asked; see blockSessionEnd in ui/report.h.
// Handled on the UI thread, which owns the window's shutdown block reason.
inline constexpr UINT blockSessionEndMessage = WM_APP + 1;

// Whether Windows has said that the session ends (WM_ENDSESSION with TRUE,
// after the user chose to sign out or shut down anyway). Callable from any
// thread. From then on the run must begin no work and show nothing: Windows
// ends the process as soon as the window has answered, and the window
// answers once the placement or restore under way has finished.
bool sessionEnding();

// The question a close of the window asks while stopping is safe.
inline constexpr std::string_view stopQuestion = "Wil je de installatie van KorvaLendo afbreken?";

// Sent to mainWindow by a thread that holds the close while the question is
// up: the UI thread takes the box down (its answer is not taken).
inline constexpr UINT takeQuestionDownMessage = WM_APP + 2;
// Sent to mainWindow by setProgress and moveFill: the UI thread shows the
// status and the fill they want (ui/report.h showWantedProgress).
inline constexpr UINT showProgressMessage = WM_APP + 3;
// The messages that other threads have the UI thread handle.
inline constexpr UINT firstWorkerMessage = blockSessionEndMessage;
inline constexpr UINT lastWorkerMessage = showProgressMessage;

// How long another thread waits at most for the UI thread to handle one of
// its messages, or to take the question down: the UI thread answers within
// milliseconds while it runs, so this only ends the wait on a window that
// has stopped handling its messages.
inline constexpr std::chrono::milliseconds windowAnswerLimit{5000};

// Has the UI thread handle `message` (one of the worker messages above, no
// parameters) for mainWindow: on the UI thread itself at once;
// from another thread it waits at most windowAnswerLimit. Once such a wait
// has run out, the messages are posted and not waited for, until the UI
// thread has handled one again. A message whose wait ran out may be handled
// late or never, so each carries no state of its own: its handler shows
// what is wanted when it runs. True when the message was handled; false
// also without a window.
bool handleOnWindowThread(UINT message);

// The block of the session's end that blockSessionEndMessage is to apply.
void wantSessionEndBlocked(bool blocked);

// What a close of the window (its button, Alt+F4) does: wndProc decides
// (decideClose) and, where it asks, raises the question (raiseQuestion).
// Callable from any thread. Until offerStop(), and again after holdClose(),
// a close ends the message loop and the process waits for the run to end. From offerStop() on,
// it asks stopQuestion in a box owned by the window; Yes asks the run to
// stop (stopRequested), No lets it go on. The answer is taken only while the
// close still asks: once holdClose() has taken the box down, it changes
// nothing.
void offerStop();
// From now on a close is held until the run ends. A question still up is
// taken down first, and this returns once it is gone (no box of the run may
// show beside it, and none after the run), or once the window has had
// windowAnswerLimit to take it down: its answer then counts for nothing.
// False when the user had already chosen to stop: the run must then stop
// here.
bool holdClose();
// As holdClose(), but a question that is up is left to the user: `waiting`
// is called once (outside any lock) and the answer waited for, however long
// it takes. A question decided on but not shown within windowAnswerLimit
// (the window has stopped handling its messages) is taken down as
// holdClose() does. False when the user chose to stop.
bool holdCloseOnceAnswered(const std::function<void()>& waiting);
// Whether the user has chosen to stop, and the close still asked.
bool stopRequested();
// Whether a close that would ask does ask (true, as it is unless told), or
// stops at once, as a Yes would: for a run that nobody watches, which asks
// nothing. Set before offerStop().
void closeAsksFirst(bool asks);

// A close's decision, taken under the lock that the holds take: `ask` opens
// the question at once, so that a hold taken from then on, before the box
// shows, waits for its answer (holdCloseOnceAnswered) or keeps it from
// showing (holdClose). `nothing`: a question is open already, or the run
// stops without asking (closeAsksFirst(false)). `endLoop`:
// the close ends the message loop (held, or the user chose to stop).
enum class CloseDecision { ask, nothing, endLoop };
CloseDecision decideClose();
// Shows the question that decideClose() opened (only after it answered
// `ask`), on the UI thread, and takes its answer; nothing shows when a hold
// was taken since the decision.
void raiseQuestion(HWND window);

// Declares the process aware of each monitor's scaling, before any window or
// box is made, so that Windows does not stretch the window's pixels: per
// monitor (v2) where Windows knows it, per monitor where it knows only that.
// The executable carries no manifest that would say it instead.
enum class DpiDeclaration { perMonitorV2, perMonitor, none };
DpiDeclaration declareDpiAwareness();

// Moves the fill to the share of the track that `percent` gives at the
// window's scaling, and tells listeners; UI thread only (ui/report.h
// showWantedProgress).
void showFillAt(double percent);

// The layout the window shows now, and its colours; UI thread only.
const Layout& windowLayout();
const Palette& windowPalette();
// The colours the system's settings ask for: the window's own, or those of
// high contrast when it is on.
Palette systemPalette();
// Draws the window in `palette` from now on, with brushes made anew (those
// they replace are deleted); UI thread only. Nothing changes when it is the
// palette shown.
void applyPalette(const Palette& palette);

// Makes the window, and shows it unless `shown` is false: a run without a
// window still has one, never shown, for Windows to tell it of the end of
// the session (a message-only window hears nothing of it).
Status createUI(bool shown = true);
HWND childStatic(HWND parent, std::string_view text, int x, int y, int width, int height, HFONT font);
LRESULT CALLBACK wndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace korva
