// What a screen reader hears of the installer window (Active Accessibility,
// which UI Automation's proxy reads): the progress as one object of the role
// progress bar, and the status line as a polite live region. All on the UI
// thread, which owns the controls; oleacc.dll, ole32.dll and oleaut32.dll are
// loaded from the system directory at their first use.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace korva {

// The progress bar's accessible name.
inline constexpr std::string_view progressName = "Voortgang";

// The progress bar's value for the percentage shown: "82%".
std::wstring progressValueText(int percent);

// Makes the UI thread's COM apartment, which carries the accessible objects
// to other processes. Its failure leaves the window unheard, nothing more.
void startAccessibility();

// The answer to WM_GETOBJECT for the track: for its client object, an object
// of the role progress bar named progressName whose value is
// progressValueText(shownPercent()); 0 (the control's own answer) for every
// other object, or where the object cannot be made.
LRESULT answerProgressObject(HWND track, WPARAM wParam, LPARAM lParam, int (*shownPercent)());

// Marks the status line as a polite live region (UI Automation's live
// setting, through IAccPropServices), where the system offers it.
void markPoliteLiveRegion(HWND status);

// Tells the system's listeners that a control's client object changed
// (EVENT_OBJECT_VALUECHANGE, EVENT_OBJECT_NAMECHANGE, ...). Callable from any
// thread; nothing for a null control.
void raiseWinEvent(DWORD event, HWND control);

}  // namespace korva
