// The installer window as other programs see it: laid out at the screen's
// scaling, the bar's end visible on screen, and the progress and each status
// heard by a screen reader (Active Accessibility, read from this process,
// and WinEvents heard by a hook set before the installer starts).
//
// The scaling is the prefix's (HKCU\Control Panel\Desktop\LogPixels, which
// each Wine process reads as it starts): ctest runs this program in the
// suite's prefix at 96 dpi, and in prefixes of its own at 144 and 192 dpi
// (tests/e2e/at_dpi.sh), where KORVA_E2E_DPI names the dpi the case sets.
#include <windows.h>

#include <oleacc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "tests/e2e/end_to_end.h"
#include "tests/e2e/installer_run.h"
#include "tests/support/screenshot.h"
#include "ui/appearance.h"

namespace korva::testing {

namespace {

using namespace std::chrono_literals;

constexpr GUID iidIAccessible = {0x618736e0, 0x3c3d, 0x11cf, {0x81, 0x0c, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// The dpi this run's prefix was set to.
UINT caseDpi() {
    std::string dpi = getEnv("KORVA_E2E_DPI");
    return dpi.empty() ? 96 : static_cast<UINT>(std::stoul(dpi));
}

int scaledBy(int length, UINT dpi) { return MulDiv(length, static_cast<int>(dpi), 96); }

// A rectangle of the window at 96 dpi, scaled.
RECT at(UINT dpi, int left, int top, int width, int height) {
    return RECT{scaledBy(left, dpi), scaledBy(top, dpi), scaledBy(left, dpi) + scaledBy(width, dpi),
                scaledBy(top, dpi) + scaledBy(height, dpi)};
}

std::string describe(const RECT& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + " " + std::to_string(r.right - r.left) + "x" +
           std::to_string(r.bottom - r.top);
}

RECT rectInParent(HWND child, HWND parent) {
    RECT r{};
    GetWindowRect(child, &r);
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

// The window's controls in the order they were made: title, subtitle, status
// line, track, fill.
std::vector<HWND> controlsOf(HWND window) {
    std::vector<HWND> controls;
    for (HWND child = GetWindow(window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        controls.push_back(child);
    }
    return controls;
}

// What Active Accessibility gives for a control's client object, read from
// this process.
struct Accessible {
    HRESULT result = E_FAIL;
    LONG role = 0;
    std::string name;
    std::string value;
};

std::string taken(BSTR text) {
    if (text == nullptr) return {};
    std::string out = toUtf8(text);
    SysFreeString(text);
    return out;
}

Accessible read(IAccessible* object, const VARIANT& child) {
    Accessible out;
    out.result = S_OK;
    VARIANT role{};
    if (SUCCEEDED(object->get_accRole(child, &role)) && role.vt == VT_I4) out.role = role.lVal;
    BSTR text = nullptr;
    if (object->get_accName(child, &text) == S_OK) out.name = taken(text);
    text = nullptr;
    if (object->get_accValue(child, &text) == S_OK) out.value = taken(text);
    return out;
}

// Called on a thread of its own apartment.
Accessible accessibleOf(HWND control) {
    IAccessible* object = nullptr;
    HRESULT result = AccessibleObjectFromWindow(control, OBJID_CLIENT, iidIAccessible, reinterpret_cast<void**>(&object));
    if (FAILED(result) || object == nullptr) {
        Accessible failed;
        failed.result = FAILED(result) ? result : E_POINTER;
        return failed;
    }
    VARIANT self{};
    self.vt = VT_I4;
    self.lVal = CHILDID_SELF;
    Accessible out = read(object, self);
    object->Release();
    return out;
}

// Every WinEvent that tells of a change of a client object's name or value,
// or of a live region, heard by an out-of-context hook from the moment the
// listener is made, with the name and value the object gave when the hook
// asked (it may have moved on since the event).
class WinEventListener {
public:
    struct Heard {
        DWORD event;
        DWORD process;
        HWND window;
        std::string name;
        std::string value;
    };

    WinEventListener() : thread_([this] { run(); }) {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return threadId_ != 0; });
    }
    ~WinEventListener() {
        stop_ = true;
        thread_.join();
    }

    bool hooked() const { return hooked_; }

    std::vector<Heard> heardFrom(DWORD process) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Heard> out;
        for (const Heard& h : heard_) {
            if (h.process == process) out.push_back(h);
        }
        return out;
    }

    // Whether the event was heard from the process with the object saying
    // `text` (as its name or value), within the guard's time.
    bool waitToHear(DWORD process, DWORD event, const std::string& text) const {
        return waitUntil(
            [&] {
                for (const Heard& h : heardFrom(process)) {
                    if (h.event == event && (h.name == text || h.value == text)) return true;
                }
                return false;
            },
            20s);
    }

    // The events heard, one a line, for a failure's message.
    std::string describe(DWORD process) const {
        std::string text;
        for (const Heard& h : heardFrom(process)) {
            text += std::to_string(h.event) + " \"" + h.name + "\" \"" + h.value + "\"\n";
        }
        return text;
    }

private:
    struct Event {
        DWORD event;
        HWND window;
        LONG object;
        LONG child;
    };

    // Only noted here: the objects are asked in the thread's loop, one event
    // after the other in the order they came, so that an event that comes
    // while an object is being asked (the asking handles messages) waits
    // its turn.
    static void CALLBACK onEvent(HWINEVENTHOOK, DWORD event, HWND window, LONG object, LONG child, DWORD, DWORD) {
        if (object != OBJID_CLIENT || window == nullptr) return;
        current->pending_.push_back({event, window, object, child});
    }

    void askPending() {
        if (asking_) return;
        asking_ = true;
        while (!pending_.empty()) {
            Event event = pending_.front();
            pending_.erase(pending_.begin());
            Heard heard{event.event, 0, event.window, {}, {}};
            GetWindowThreadProcessId(event.window, &heard.process);
            IAccessible* accessible = nullptr;
            VARIANT which{};
            if (SUCCEEDED(AccessibleObjectFromEvent(event.window, event.object, event.child, &accessible, &which)) &&
                accessible) {
                Accessible said = read(accessible, which);
                heard.name = said.name;
                heard.value = said.value;
                accessible->Release();
            }
            std::lock_guard<std::mutex> lock(mutex_);
            heard_.push_back(heard);
        }
        asking_ = false;
    }

    void run() {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        current = this;
        HWINEVENTHOOK hook = SetWinEventHook(EVENT_OBJECT_NAMECHANGE, EVENT_OBJECT_LIVEREGIONCHANGED, nullptr,
                                             &WinEventListener::onEvent, 0, 0,
                                             WINEVENT_OUTOFCONTEXT | WINEVENT_SKIPOWNPROCESS);
        hooked_ = hook != nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            threadId_ = GetCurrentThreadId();
        }
        ready_.notify_all();
        // Until the test ends: what came in the last round is asked, once
        // more at the end.
        for (bool last = false; !last;) {
            last = stop_;
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
            askPending();
        }
        if (hook) UnhookWinEvent(hook);
        current = nullptr;
        CoUninitialize();
    }

    static inline WinEventListener* current = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    DWORD threadId_ = 0;
    std::atomic<bool> hooked_{false};
    std::atomic<bool> stop_{false};
    // The listener's thread only.
    std::vector<Event> pending_;
    bool asking_ = false;
    std::vector<Heard> heard_;
    std::thread thread_;
};

const ProgressState& checking = successSteps[0];
const ProgressState& shellStep = successSteps[4];

// What the test read of the window at the two states it held.
struct Seen {
    DWORD process = 0;
    UINT dpi = 0;
    SIZE outer{};
    std::vector<HWND> controls;
    std::vector<RECT> rects;
    std::vector<std::string> texts;
    Accessible progressWhileChecking, statusWhileChecking, progressAtShellStep, statusAtShellStep;
    bool heardChecking = false;
    bool heardShellStep = false;
    Screenshot shot;
    POINT clientOrigin{};
    bool covered = false;
    bool painted = false;
};

}  // namespace

// Held at the first check and at the shell step, the window is read as a
// screen reader and a user see it: at the prefix's scaling, every control
// at its 96-dpi rectangle scaled by dpi/96 (at 96 dpi exactly as laid out),
// each font as much higher, no text cut off, the bar's end on screen, and
// Active Accessibility's progress bar and status line.
TEST_F(EndToEnd, AWindowForEveryone) {
    const UINT dpi = caseDpi();
    Profile profile("Jan de Vries");
    TempDir holds;
    const std::string checkGo = holds / "check go", shellGo = holds / "shell go";
    auto letGo = [&] {
        writeText(checkGo, "");
        writeText(shellGo, "");
    };
    ASSERT_FALSE(mkdirAll(testProgramDirectory() + "\\artifacts"));
    WinEventListener listener;
    ASSERT_TRUE(listener.hooked());
    auto seen = std::make_shared<Seen>();

    Outcome outcome = run(
        realInstaller(), profile, {}, {{"KORVA_TASKLIST_GO", checkGo}, {"KORVA_POWERSHELL_HOLD", shellGo}},
        [&](WindowProbe& probe) {
            seen->process = probe.processId();
            probe.onState(checking, [&, seen](HWND w) {
                CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
                std::vector<HWND> controls = controlsOf(w);
                if (controls.size() == 5) {
                    seen->progressWhileChecking = accessibleOf(controls[3]);
                    seen->statusWhileChecking = accessibleOf(controls[2]);
                }
                // Held until the listener has heard the step.
                seen->heardChecking =
                    listener.waitToHear(seen->process, EVENT_OBJECT_NAMECHANGE, checking.status) &&
                    listener.waitToHear(seen->process, EVENT_OBJECT_VALUECHANGE, "8%");
                CoUninitialize();
                writeText(checkGo, "");
            });
            probe.onState(shellStep, [&, seen](HWND w) {
                CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
                seen->dpi = GetDpiForWindow(w);
                RECT outer{};
                GetWindowRect(w, &outer);
                seen->outer = {outer.right - outer.left, outer.bottom - outer.top};
                seen->controls = controlsOf(w);
                for (HWND control : seen->controls) {
                    seen->rects.push_back(rectInParent(control, w));
                    seen->texts.push_back(windowText(control));
                }
                if (seen->controls.size() == 5) {
                    seen->progressAtShellStep = accessibleOf(seen->controls[3]);
                    seen->statusAtShellStep = accessibleOf(seen->controls[2]);
                }
                seen->heardShellStep = listener.waitToHear(seen->process, EVENT_OBJECT_NAMECHANGE, shellStep.status) &&
                                       listener.waitToHear(seen->process, EVENT_OBJECT_VALUECHANGE, "82%");
                CoUninitialize();

                POINT origin{0, 0};
                ClientToScreen(w, &origin);
                seen->clientOrigin = {origin.x - outer.left, origin.y - outer.top};
                seen->covered = coveredByOtherWindow(w);
                // Read from the controls before the window is painted: the
                // copy is taken again until the track beyond the fill shows.
                const RECT track = at(dpi, 42, 178, 530, 12);
                const int fillEnd = track.left + (track.right - track.left) * 82 / 100;
                const int middle = (track.top + track.bottom) / 2;
                auto shows = [&](int x, COLORREF color) {
                    return seen->shot.at(seen->clientOrigin.x + x, seen->clientOrigin.y + middle) == color;
                };
                seen->painted = seen->covered || waitUntil(
                                                     [&] {
                                                         seen->shot = captureWindow(w);
                                                         return shows(track.left + 1, accentColor) &&
                                                                shows(fillEnd - 1, accentColor) &&
                                                                shows(fillEnd, trackColor) &&
                                                                shows(track.right - 1, trackColor);
                                                     },
                                                     20s);
                writePng(seen->shot, testProgramDirectory() + "\\artifacts\\window-" + std::to_string(dpi) + "dpi.png");
                writeText(shellGo, "");
            });
        });
    letGo();
    if (dpi == 96) {
        expectInstalled(outcome, profile, realInstaller(), sampleRelease());
    } else {
        // The same install, each step's fill the same share of the scaled
        // track.
        EXPECT_EQ(outcome.exitCode, std::optional<DWORD>(0));
        EXPECT_TRUE(outcome.boxes.empty()) << describe(outcome.boxes);
        EXPECT_EQ(programFiles(profile.install), expectedProgramFiles(releaseFiles(sampleRelease()), realInstaller()));
        expectApplicationStarted(profile);
        const int percents[] = {8, 15, 30, 55, 82, 95, 100};
        std::vector<ProgressState> logged;
        for (const auto& change : outcome.changes) logged.push_back(change.state);
        for (size_t i = 0; i < successSteps.size(); ++i) {
            ProgressState step{successSteps[i].status, scaledBy(530, dpi) * percents[i] / 100};
            EXPECT_NE(std::ranges::find(logged, step), logged.end()) << step.status << " " << step.fillWidth;
        }
    }

    // ---- At the prefix's scaling ----
    ASSERT_EQ(seen->dpi, dpi) << "the window is not at the case's dpi";
    EXPECT_EQ(seen->outer.cx, scaledBy(620, dpi));
    EXPECT_EQ(seen->outer.cy, scaledBy(300, dpi));
    const RECT expected[] = {at(dpi, 42, 28, 530, 34), at(dpi, 42, 67, 530, 26), at(dpi, 42, 112, 530, 30),
                             at(dpi, 42, 178, 530, 12)};
    const char* names[] = {"title", "subtitle", "status line", "track", "fill"};
    ASSERT_EQ(seen->rects.size(), 5u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(EqualRect(&seen->rects[i], &expected[i]))
            << names[i] << " at " << describe(seen->rects[i]) << ", not " << describe(expected[i]);
    }
    RECT fill = expected[3];
    fill.right = fill.left + (expected[3].right - expected[3].left) * 82 / 100;
    EXPECT_TRUE(EqualRect(&seen->rects[4], &fill)) << "fill at " << describe(seen->rects[4]) << ", not " << describe(fill);
    EXPECT_EQ(seen->texts[0], "KorvaLendo");
    EXPECT_EQ(seen->texts[1], "Veilige Windows-installatie");
    EXPECT_EQ(seen->texts[2], shellStep.status);

    // Every text the window showed, in its font and within its control.
    std::vector<std::string> shown;
    for (const WindowLog::Text& text : outcome.texts) {
        shown.push_back(text.text);
        const int height = scaledBy(text.text == "KorvaLendo" ? 26 : 17, dpi);
        EXPECT_EQ(text.fontHeight, height) << text.text;
        EXPECT_LE(text.extent.cx, text.box.cx) << "\"" << text.text << "\" cut off";
        EXPECT_LE(text.extent.cy, text.box.cy) << "\"" << text.text << "\" cut off";
    }
    for (const auto& step : successSteps) {
        EXPECT_NE(std::ranges::find(shown, step.status), shown.end()) << step.status;
    }
    EXPECT_NE(std::ranges::find(shown, "KorvaLendo"), shown.end());
    EXPECT_NE(std::ranges::find(shown, "Veilige Windows-installatie"), shown.end());

    // ---- The bar's end on screen ----
    ASSERT_TRUE(seen->painted) << "the track never showed in its shade";
    if (!seen->covered) {
        auto pixel = [&](int x, int y) { return seen->shot.at(seen->clientOrigin.x + x, seen->clientOrigin.y + y); };
        const RECT& track = expected[3];
        const int middle = (track.top + track.bottom) / 2;
        const COLORREF background = pixel(scaledBy(8, dpi), scaledBy(8, dpi));
        EXPECT_EQ(background, RGB(7, 17, 31));
        EXPECT_EQ(pixel(track.left + 1, middle), RGB(54, 211, 153));
        EXPECT_EQ(pixel(fill.right - 1, middle), RGB(54, 211, 153));
        EXPECT_EQ(pixel(track.right, middle), background);
        for (LONG x : {fill.right, (fill.right + track.right) / 2, track.right - 1}) {
            EXPECT_GE(contrastRatio(pixel(x, middle), background), 3.0) << "the track at " << x;
        }
    }

    // ---- Active Accessibility, read from this process ----
    for (const Accessible* progress : {&seen->progressWhileChecking, &seen->progressAtShellStep}) {
        EXPECT_EQ(progress->result, S_OK);
        EXPECT_EQ(progress->role, ROLE_SYSTEM_PROGRESSBAR);
        EXPECT_EQ(progress->name, "Voortgang");
    }
    EXPECT_EQ(seen->progressWhileChecking.value, "8%");
    EXPECT_EQ(seen->progressAtShellStep.value, "82%");
    EXPECT_EQ(seen->statusWhileChecking.result, S_OK);
    EXPECT_EQ(seen->statusWhileChecking.name, checking.status);
    EXPECT_EQ(seen->statusAtShellStep.name, shellStep.status);

    // ---- WinEvents: each status and each move of the fill ----
    EXPECT_TRUE(seen->heardChecking) << "the first step was not heard; heard:\n" << listener.describe(seen->process);
    EXPECT_TRUE(seen->heardShellStep) << "the shell step was not heard; heard:\n" << listener.describe(seen->process);
    std::vector<std::string> statuses;  // in the order they were set
    for (const auto& change : outcome.changes) {
        if (statuses.empty() || statuses.back() != change.state.status) statuses.push_back(change.state.status);
    }
    statuses.erase(statuses.begin());  // the window's first, made with it
    const std::vector<WinEventListener::Heard> heard = listener.heardFrom(seen->process);
    HWND statusLine = seen->controls.size() == 5 ? seen->controls[2] : nullptr;
    HWND track = seen->controls.size() == 5 ? seen->controls[3] : nullptr;
    size_t named = 0, live = 0, nextStatus = 0;
    int lastPercent = -1;
    std::vector<std::string> values;
    for (const auto& h : heard) {
        if (h.event == EVENT_OBJECT_NAMECHANGE && h.window == statusLine) {
            ++named;
            // Read when the hook asked: this status or a later one.
            if (!h.name.empty()) {
                auto found = std::find(statuses.begin() + static_cast<long>(nextStatus), statuses.end(), h.name);
                EXPECT_NE(found, statuses.end()) << "heard \"" << h.name << "\" out of order";
                if (found != statuses.end()) nextStatus = static_cast<size_t>(found - statuses.begin());
            }
        } else if (h.event == EVENT_OBJECT_LIVEREGIONCHANGED && h.window == statusLine) {
            ++live;
        } else if (h.event == EVENT_OBJECT_VALUECHANGE && h.window == track && !h.value.empty()) {
            values.push_back(h.value);
            ASSERT_TRUE(h.value.ends_with("%")) << h.value;
            int percent = std::stoi(h.value);
            EXPECT_GE(percent, lastPercent) << "the value went back";
            lastPercent = percent;
        }
    }
    EXPECT_EQ(named, statuses.size()) << "one name change for each status";
    EXPECT_EQ(live, statuses.size()) << "one live region change for each status";
    EXPECT_NE(std::ranges::find(values, "8%"), values.end());
    EXPECT_NE(std::ranges::find(values, "82%"), values.end());
}

}  // namespace korva::testing
