// Long work under Wine, as a user sees it: a release of thousands of small
// files, whose unpacking and placement each last seconds. The fill moves on
// through both. The window's close asks whether to stop from the first
// moment on, through the sweep of what killed runs left; while the question
// is open the run does not begin to place files, and it takes the question
// down before any failure shows. Once files are being placed, a close is
// held.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/end_to_end.h"
#include "tests/e2e/installer_run.h"
#include "tests/support/message_box_probe.h"
#include "tests/support/shell_readback.h"
#include "tests/support/testing.h"

namespace korva::testing {

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const ProgressState& unpacking = successSteps[2];
const ProgressState& placing = successSteps[3];

std::string manyInstaller() { return variantInstaller("many"); }
std::string manyRelease() { return variantRelease("many"); }

// Presses the window's close button (as the caption's button does); the
// window pressed is kept.
struct CloseDuring {
    std::atomic<HWND> window{nullptr};
    // As soon as the window shows `state`.
    std::function<void(WindowProbe&)> on(const ProgressState& state) {
        return [this, state](WindowProbe& probe) {
            probe.onState(state, [this](HWND w) {
                PostMessageW(w, WM_SYSCOMMAND, SC_CLOSE, 0);
                window = w;
            });
        };
    }
    // Once the fill has moved on during `step`.
    std::function<void(WindowProbe&)> at(const ProgressState& step) { return on({step.status, step.fillWidth + 6}); }
};

void expectStopQuestion(const std::vector<SeenBox>& boxes, HWND window) {
    ASSERT_EQ(boxes.size(), 1u) << describe(boxes);
    EXPECT_EQ(boxes[0].title, installTitle);
    EXPECT_EQ(boxes[0].text, stopQuestion);
    EXPECT_EQ(boxes[0].owner, window);
    EXPECT_THAT(boxes[0].buttons, ElementsAre(IDYES, IDNO));
    EXPECT_EQ(boxes[0].icon, static_cast<UINT>(MB_ICONQUESTION));
}

}  // namespace

// The fill moves on in many steps through the unpacking and the placement,
// within each step's span, never back, and never stands still for seconds.
TEST_F(EndToEnd, FillMovesWithTheWorkOfThousandsOfFiles) {
    Profile profile("Jan de Vries");
    Outcome outcome = run(manyInstaller(), profile);
    expectInstalled(outcome, profile, manyInstaller(), manyRelease());
    ASSERT_FALSE(outcome.changes.empty());

    for (size_t step : {2u, 3u}) {
        const ProgressState& row = successSteps[step];
        const int next = successSteps[step + 1].fillWidth;
        std::set<int> widths;
        for (const auto& change : outcome.changes) {
            if (change.state.status != row.status || change.state.fillWidth <= row.fillWidth) continue;
            widths.insert(change.state.fillWidth);
            EXPECT_LE(change.state.fillWidth, next) << row.status << " ran into the next step's span";
        }
        std::printf("[ info ] %s: the fill moved %zu times\n", row.status.c_str(), widths.size());
        EXPECT_GE(widths.size(), 10u) << row.status << ": the fill hardly moved";
    }

    // Never back, from the first state to the last of a successful run; and
    // from the unpacking's start to the placement's end no change is seconds
    // after the one before.
    uint64_t longestStill = 0;
    bool working = false;
    for (size_t i = 1; i < outcome.changes.size(); ++i) {
        const auto& before = outcome.changes[i - 1];
        const auto& change = outcome.changes[i];
        EXPECT_GE(change.state.fillWidth, before.state.fillWidth) << "the fill went back at " << change.state.status;
        if (change.state.status == unpacking.status) working = true;
        if (change.state.status == successSteps[4].status) working = false;
        if (working) longestStill = std::max(longestStill, change.time - before.time);
    }
    std::printf("[ info ] the window stood still at most %llu ms while the files were unpacked and placed\n",
                static_cast<unsigned long long>(longestStill));
    EXPECT_LT(longestStill, 2000u);
}

namespace {

// ---- A run held before its placement -------------------------------------------
//
// The test holds the machine check (the stand-in tasklist.exe answers only
// once the test says so), so that its close comes before the run can reach
// the placement, whatever the machine's speed. Released, the run unpacks the
// release under the open question and then waits for the answer, which the
// test gives when it chooses.

const ProgressState& checking = successSteps[0];
const ProgressState awaitingAnswer{"Wachten op je antwoord...", placing.fillWidth};

// One run of the installer as run() makes it, with every box left open for
// the test to answer: `during` gets the probes once the run goes, and the
// machine check answers once `release` is called.
struct HeldRun {
    Outcome outcome;
    uint64_t answeredAt = 0;  // the tick count at which the test answered
};

class CheckHold {
public:
    CheckHold() : go_(dir_ / "go") {}
    EnvironmentChanges environment() const { return {{"KORVA_TASKLIST_GO", go_}}; }
    void release() const { writeText(go_, "go"); }

private:
    TempDir dir_;
    std::string go_;
};

HeldRun runHeld(const std::string& program, const Profile& profile, const EnvironmentChanges& extra,
                const std::function<void(WindowProbe&)>& prepare,
                const std::function<void(HeldRun&, WindowProbe&, MessageBoxProbe&)>& during) {
    HeldRun held;
    held.outcome = run(program, profile, {}, extra, prepare, leaveBoxOpen,
                       [&](WindowProbe& window, MessageBoxProbe& boxes) { during(held, window, boxes); });
    return held;
}

// The status texts in the order they showed, each once where it stayed.
std::vector<std::string> statusesOf(const std::vector<WindowLog::Change>& changes) {
    std::vector<std::string> statuses;
    for (const auto& change : changes) {
        if (statuses.empty() || statuses.back() != change.state.status) statuses.push_back(change.state.status);
    }
    return statuses;
}

std::vector<std::string> statusesOf(const std::vector<ProgressState>& steps) {
    std::vector<std::string> statuses{initialState.status};
    for (const auto& step : steps) statuses.push_back(step.status);
    return statuses;
}

bool shows(const WindowProbe& window, const ProgressState& state) {
    auto seen = window.states();
    return !seen.empty() && seen.back() == state;
}

}  // namespace

// The user closes the window before the release is unpacked and leaves the
// question open: the run unpacks, then waits with the window saying so and
// nothing placed, however long the question stays; No lets it install, Yes
// stops it with nothing placed, TEMP clean and no install folder left.
struct StopAnswer {
    const char* name;
    int button;
};

class CloseWhileUnpacking : public EndToEnd, public ::testing::WithParamInterface<StopAnswer> {};

TEST_P(CloseWhileUnpacking, ThePlacementWaitsForTheAnswer) {
    const bool stop = GetParam().button == IDYES;
    Profile profile("Jan de Vries");
    CheckHold check;
    CloseDuring close;
    auto prepare = close.on(checking);
    HeldRun held = runHeld(realInstaller(), profile, check.environment(), prepare,
                           [&](HeldRun& run, WindowProbe& window, MessageBoxProbe& boxes) {
        ASSERT_TRUE(boxes.waitFor(1, runTimeout)) << "the close asked nothing";
        check.release();
        ASSERT_TRUE(waitUntil([&] { return shows(window, awaitingAnswer); }, runTimeout))
            << "the run did not wait for the answer";
        // The question stays open a while: nothing is placed meanwhile, and
        // the window goes on saying why the run waits.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        EXPECT_THAT(programFiles(profile.install), IsEmpty()) << "placed while the question was open";
        EXPECT_TRUE(shows(window, awaitingAnswer));
        EXPECT_TRUE(IsWindowVisible(boxes.seen()[0].window));
        run.answeredAt = GetTickCount64();
        pressButton(boxes.seen()[0].window, GetParam().button);
    });
    const Outcome& outcome = held.outcome;
    ASSERT_NE(close.window.load(), nullptr) << "the run never showed its first check";
    expectStopQuestion(outcome.boxes, close.window);

    std::vector<ProgressState> steps(successSteps.begin(), successSteps.begin() + 3);
    steps.push_back(awaitingAnswer);
    // While it waited, the fill stood where the unpacking ends (the status
    // is set before the width).
    uint64_t placementBegan = 0;
    int waitingWidth = 0;
    for (const auto& change : outcome.changes) {
        if (change.state.status == awaitingAnswer.status) waitingWidth = change.state.fillWidth;
        if (change.state.status == placing.status && placementBegan == 0) placementBegan = change.time;
    }
    EXPECT_EQ(waitingWidth, placing.fillWidth);
    if (!stop) {
        steps.insert(steps.end(), successSteps.begin() + 3, successSteps.end());
        EXPECT_THAT(statusesOf(outcome.changes), ElementsAreArray(statusesOf(steps)));
        EXPECT_GE(placementBegan, held.answeredAt) << "the placement began before the answer";
        EXPECT_EQ(outcome.exitCode, std::optional<DWORD>(0));
        EXPECT_EQ(programFiles(profile.install), expectedProgramFiles(releaseFiles(sampleRelease()), realInstaller()));
        expectShortcuts(profile);
        expectUninstallEntry(outcome, profile, realInstaller(), sampleRelease());
        expectApplicationStarted(profile);
        EXPECT_THAT(stagingDirectoriesIn(profile.temp), IsEmpty());
        return;
    }
    steps.push_back(stoppedState);
    EXPECT_EQ(outcome.exitCode, std::optional<DWORD>(1602)) << "stopped by the user";
    EXPECT_THAT(statusesOf(outcome.changes), ElementsAreArray(statusesOf(steps)));
    EXPECT_FALSE(exists(profile.install)) << "the install folder stayed";
    EXPECT_FALSE(exists(profile.local + "\\Programs")) << "the folder Programs stayed";
    EXPECT_TRUE(exists(profile.local)) << "a folder that stood before went";
    EXPECT_THAT(namesIn(profile.temp), IsEmpty()) << "left in TEMP";
    EXPECT_FALSE(readRegistryKey(uninstallKey));
    EXPECT_FALSE(readShortcut(profile.desktopShortcut()));
    EXPECT_FALSE(readShortcut(profile.startMenuShortcut()));
    EXPECT_FALSE(exists(profile.report)) << "the application was started";
}

INSTANTIATE_TEST_SUITE_P(Answers, CloseWhileUnpacking,
                         ::testing::Values(StopAnswer{"Yes", IDYES}, StopAnswer{"No", IDNO}),
                         [](const auto& info) { return std::string(info.param.name); });

// The run fails while the question is still open (KorvaLendo runs): the
// question goes first, and only then the failure shows; no box is left.
TEST_F(EndToEnd, AFailureTakesTheQuestionDownBeforeItsBox) {
    Profile profile("Jan de Vries");
    RunningApplication application;
    CheckHold check;
    CloseDuring close;
    auto prepare = close.on(checking);
    bool questionGoneFirst = false;
    HeldRun held = runHeld(realInstaller(), profile, check.environment(), prepare,
                           [&](HeldRun&, WindowProbe&, MessageBoxProbe& boxes) {
        ASSERT_TRUE(boxes.waitFor(1, runTimeout)) << "the close asked nothing";
        check.release();
        ASSERT_TRUE(boxes.waitFor(2, runTimeout)) << "no failure box";
        auto seen = boxes.seen();
        questionGoneFirst = !IsWindow(seen[0].window) || !IsWindowVisible(seen[0].window);
        pressButton(seen[1].window, IDOK);
    });
    const Outcome& outcome = held.outcome;
    EXPECT_TRUE(questionGoneFirst) << "the question and the failure were on the screen together";
    ASSERT_EQ(outcome.boxes.size(), 2u) << describe(outcome.boxes);
    EXPECT_EQ(outcome.boxes[0].text, stopQuestion);
    EXPECT_EQ(outcome.boxes[1].text, std::string(failureIntro) +
                                         "sluit KorvaLendo eerst volledig af en start de installatie daarna opnieuw");
    EXPECT_EQ(outcome.exitCode, std::optional<DWORD>(170)) << "the failure counts, not the question's answer";
    EXPECT_THAT(outcome.states, ElementsAreArray(statesThrough(failedSteps(1))));
}

// The user closes the window while the run sweeps away a large staging folder
// that a killed run left: the close asks, and Yes stops the run between two
// entries of the sweep, before its checks, with nothing placed; what the
// sweep did not reach stays whole for the next run. (How far the sweep got
// depends on the machine's speed; what must hold does not.)
TEST_F(EndToEnd, ACloseDuringTheSweepOfALargeLeftoverAsks) {
    Profile profile("Jan de Vries");
    const std::string leftover = profile.temp + "\\KorvaLendoRelease-31337";
    std::vector<std::string> files;
    for (int folder = 0; folder < 20; ++folder) {
        const std::string dir = leftover + "\\Resources\\" + std::to_string(folder);
        ASSERT_FALSE(mkdirAll(dir));
        for (int i = 0; i < 500; ++i) {
            files.push_back(dir + "\\" + std::to_string(i) + ".png");
            writeText(files.back(), "half uitgepakt");
        }
    }
    auto filesLeft = [&] { return std::count_if(files.begin(), files.end(), [](const std::string& f) { return exists(f); }); };
    std::atomic<long> leftWhenAsked{-1};
    CloseDuring close;
    // Held until the answer: the run cannot pass its first check before.
    CheckHold check;
    auto prepare = close.on(initialState);
    HeldRun held = runHeld(realInstaller(), profile, check.environment(), prepare,
                           [&](HeldRun&, WindowProbe&, MessageBoxProbe& boxes) {
        ASSERT_TRUE(boxes.waitFor(1, runTimeout)) << "the close asked nothing";
        leftWhenAsked = filesLeft();
        pressButton(boxes.seen()[0].window, IDYES);
        // The check's own thread ends before the process can.
        check.release();
    });
    const Outcome& outcome = held.outcome;
    ASSERT_NE(close.window.load(), nullptr);
    expectStopQuestion(outcome.boxes, close.window);
    std::printf("[ info ] %ld of %zu files of the leftover were left when the question showed\n",
                leftWhenAsked.load(), files.size());
    EXPECT_EQ(outcome.exitCode, std::optional<DWORD>(1602));
    EXPECT_EQ(statusesOf(outcome.changes).back(), stoppedState.status);
    EXPECT_FALSE(exists(profile.install));
    EXPECT_FALSE(exists(profile.local + "\\Programs"));
    // Nothing of the run's own is left in TEMP; of the leftover, each file
    // is gone or whole.
    for (const auto& name : namesIn(profile.temp)) EXPECT_EQ(name, "KorvaLendoRelease-31337");
    long left = 0;
    for (const auto& file : files) {
        if (!exists(file)) continue;
        ++left;
        EXPECT_EQ(readText(file), "half uitgepakt") << file;
    }
    std::printf("[ info ] %ld files of the leftover stay for the next run\n", left);
}

// The user closes the window while an update places its files: nothing is
// asked, the close is held until the run ends, and the new version stands
// whole. A box, had one come, would have been answered Yes.
TEST_F(EndToEnd, CloseWhilePlacingIsHeldUntilTheRunEnds) {
    Profile profile("Jan de Vries");
    seedEarlierInstall(profile);
    CloseDuring close;
    Outcome outcome = run(manyInstaller(), profile, {}, {}, close.at(placing), IDYES);
    ASSERT_NE(close.window.load(), nullptr) << "the run never got far into the placement";
    expectInstalled(outcome, profile, manyInstaller(), manyRelease());
}

}  // namespace korva::testing
