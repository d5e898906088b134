// Long work under Wine, as a user sees it: a release of thousands of small
// files, whose unpacking and placement each last seconds. The fill moves on
// through both, and the window's close asks whether to stop while stopping is
// safe, and is held once files are being placed.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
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

// Presses the window's close button (as the caption's button does) once the
// fill has moved on during `step`; the window pressed is kept.
struct CloseDuring {
    std::atomic<HWND> window{nullptr};
    std::function<void(WindowProbe&)> at(const ProgressState& step) {
        return [this, step](WindowProbe& probe) {
            probe.onState({step.status, step.fillWidth + 6}, [this](HWND w) {
                PostMessageW(w, WM_SYSCOMMAND, SC_CLOSE, 0);
                window = w;
            });
        };
    }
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

// The user closes the window while the release is being unpacked: asked
// whether to stop, Yes stops the run with nothing placed and nothing left in
// TEMP, No lets it install.
struct StopAnswer {
    const char* name;
    int button;
};

class CloseWhileUnpacking : public EndToEnd, public ::testing::WithParamInterface<StopAnswer> {};

TEST_P(CloseWhileUnpacking, AsksAndFollowsTheAnswer) {
    const bool stop = GetParam().button == IDYES;
    Profile profile("Jan de Vries");
    CloseDuring close;
    Outcome outcome = run(manyInstaller(), profile, {}, {}, close.at(unpacking), GetParam().button);
    ASSERT_NE(close.window.load(), nullptr) << "the run never got far into the unpacking";
    expectStopQuestion(outcome.boxes, close.window);

    if (!stop) {
        EXPECT_EQ(outcome.exitCode, std::optional<DWORD>(0));
        EXPECT_THAT(outcome.states, ElementsAreArray(statesThrough(successSteps)));
        EXPECT_EQ(programFiles(profile.install), expectedProgramFiles(releaseFiles(manyRelease()), manyInstaller()));
        expectShortcuts(profile);
        expectUninstallEntry(outcome, profile, manyInstaller(), manyRelease());
        expectApplicationStarted(profile);
        EXPECT_THAT(stagingDirectoriesIn(profile.temp), IsEmpty());
        return;
    }
    EXPECT_EQ(outcome.exitCode, std::optional<DWORD>(1));
    std::vector<ProgressState> steps(successSteps.begin(), successSteps.begin() + 3);
    steps.push_back(stoppedState);
    EXPECT_THAT(outcome.states, ElementsAreArray(statesThrough(steps)));
    EXPECT_THAT(programFiles(profile.install), IsEmpty()) << "files were placed";
    EXPECT_THAT(namesIn(profile.temp), IsEmpty()) << "left in TEMP";
    EXPECT_FALSE(readRegistryKey(uninstallKey));
    EXPECT_FALSE(readShortcut(profile.desktopShortcut()));
    EXPECT_FALSE(readShortcut(profile.startMenuShortcut()));
    EXPECT_FALSE(exists(profile.report)) << "the application was started";
}

INSTANTIATE_TEST_SUITE_P(Answers, CloseWhileUnpacking,
                         ::testing::Values(StopAnswer{"Yes", IDYES}, StopAnswer{"No", IDNO}),
                         [](const auto& info) { return std::string(info.param.name); });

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
